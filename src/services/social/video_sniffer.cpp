/*
 * Keeps one sniffer for the whole program and hands it out through instance(), falling back to an
 * object whose answers are all empty. Callers therefore need no null check and treat a missing
 * browser like a page without a video. The URL test at the end works on text alone and needs no
 * sniffer.
 */
#include "services/social/video_sniffer.h"

#include "services/social/social_sites.h"

namespace zorbel::social {

namespace {

// The sniffer of a program without the web library: a page that never shows its video.
class NoSniffer : public VideoSniffer {
public:
    QCoro::Task<std::optional<QString>> readPageValue(QUrl, QString, bool, bool) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> sniffMatchingRequestUrl(QUrl) override { co_return std::nullopt; }
    QCoro::Task<QStringList> collectMatchingRequestUrls(QUrl, std::function<bool(const QString &)>, std::chrono::milliseconds,
                                                        std::optional<QString>, std::chrono::milliseconds, bool) override {
        co_return QStringList();
    }
    QCoro::Task<std::optional<QString>> cookieHeaderFor(QUrl) override { co_return std::nullopt; }
};

std::shared_ptr<VideoSniffer> &installed() {
    static std::shared_ptr<VideoSniffer> sniffer;
    return sniffer;
}

} // namespace

// The reference shares no ownership: it stays valid only while that sniffer is installed or owned
// elsewhere.
VideoSniffer &VideoSniffer::instance() {
    static NoSniffer none;
    if (auto &sniffer = installed()) return *sniffer;
    return none;
}

QCoro::Task<std::optional<QString>> VideoSniffer::readPageOwnValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                                   bool allowAutoplay) {
    return readPageValue(std::move(pageUrl), std::move(script), useStoredCookies, allowAutoplay);
}

void VideoSniffer::install(std::shared_ptr<VideoSniffer> sniffer) { installed() = std::move(sniffer); }

// Needs both a known media host and a media mark, each found anywhere in the address. The address
// is lowered first, so "CLIP.MP4" on such a host passes, and the marks have to be in lower case.
bool VideoSniffer::looksLikeVideo(const QString &url) {
    const QString u = url.toLower();
    if (!u.contains(QLatin1String(sites::kFacebookMediaCdn)) && !u.contains(QLatin1String(sites::kInstagramMediaCdn)))
        return false;
    for (const char *mark : {".mp4", "bytestart", "/o1/v/", "video"})
        if (u.contains(QLatin1String(mark))) return true;
    return false;
}

} // namespace zorbel::social
