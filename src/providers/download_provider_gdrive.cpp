// Drive links in the provider: the preview of a Drive link. The resolution itself is
// GDriveResolver's, which a Drive task's run (DirectRun) asks afresh at every run.

#include "providers/download_provider.h"

#include "core/app_error.h"
#include "services/runs/gdrive_resolver.h"

namespace zorbel {

std::optional<QString> DownloadProvider::_extractGoogleDriveId(const QString &url) {
    return GDriveResolver::extractGoogleDriveId(url);
}

QCoro::Task<void> DownloadProvider::_fetchGDrive(QString fileId, std::optional<QString> cookie) {
    pendingCookie.reset();
    pendingUrl.reset();
    pendingFilename.reset();
    try {
        const std::optional<GDriveResolver::Resolved> resolved = co_await _resolveGDrive(fileId, cookie);
        if (!resolved) {
            fetchError = S::errGdriveCookies();
            co_return;
        }
        pendingUrl = resolved->url;
        pendingFilename = resolved->filename;
        pendingCookie = resolved->cookie;
        videoInfo = VideoInfo::forDirectDownload(resolved->filename, resolved->size, resolved->url);
    } catch (const LoginRequiredError &) {
        throw; // the intake shows the sign-in banner
    } catch (const AppError &error) {
        fetchError = error.message();
    } catch (...) {
        fetchError = S::errGdriveCookies();
    }
}

QCoro::Task<std::optional<GDriveResolver::Resolved>> DownloadProvider::_resolveGDrive(QString fileId,
                                                                                     std::optional<QString> cookie) {
    return GDriveResolver::resolveGDrive(std::move(fileId), std::move(cookie));
}

} // namespace zorbel
