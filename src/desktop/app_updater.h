#pragma once

// The updater: downloads the installer of an UpdateInfo over https, checks its SHA-256 digest and
// size, and hands it to the desktop's handler for its type (a software installer). Nothing
// downloaded is ever executed by Zorbel itself: only package files (.deb, .rpm, .flatpakref) are
// handed over, and an update offering anything else (an .exe or .msi above all) counts as having
// no usable installer, so the callers open the download page instead.
//
// The installer goes to a folder of our own, created fresh with mode 0700 under the user's
// temporary folder, so no other user can swap the file between its check and its start. It is
// streamed to the file and hashed block by block, capped at its stated size (1 GiB when none is
// stated), and a download that receives nothing for 30 s fails. A stated size or length that the
// folder's file system has no room for fails before a byte is written, and the body never takes
// more than the room there was.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "desktop/update_checker.h"

namespace zorbel {

class HttpClient;

enum class UpdateStage { idle, downloading, verifying, ready, failed };
QString toString(UpdateStage stage);

struct UpdateProgress {
    UpdateStage stage = UpdateStage::idle;
    qint64 received = 0;
    qint64 total = 0;             // 0 when not known
    std::optional<QString> error; // the failure code while failed

    // None when the total is not known, else received / total within 0..1.
    std::optional<double> fraction() const;
};

class AppUpdater : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxUnstatedSize = qint64(1) << 30;
    static constexpr int kHeadLimitMs = 30000;
    static constexpr int kStallLimitMs = 30000;
    // The failure code when the installer does not fit in the free space.
    static constexpr const char *kNoSpace = "no-space";

    static AppUpdater &instance();

    UpdateProgress progress() const { return _progress; }
    bool running() const { return _running; }

    // Downloads, verifies and hands over the installer: true when all three happened. A run while
    // another is under way gives false at once and changes nothing.
    QCoro::Task<bool> run(UpdateInfo info);

    // The installer types that can be handed over, by their extension (lower case, with the dot);
    // none for any other file.
    static std::optional<QString> installerExtension(const QString &url);
    // Tests: publishes this progress as a run would.
    void setProgressForTesting(const UpdateProgress &p) { publish(p.stage, p.received, p.total, p.error); }
    // Hands the verified file to the desktop (default: xdg-open); tests replace it.
    std::function<bool(const QString &path)> launcher;

signals:
    void progressChanged();

private:
    AppUpdater();
    void publish(UpdateStage stage, qint64 received, qint64 total, std::optional<QString> error = std::nullopt);
    QCoro::Task<bool> download(UpdateInfo info);

    UpdateProgress _progress;
    bool _running = false;
    std::shared_ptr<HttpClient> _client;
};

} // namespace zorbel
