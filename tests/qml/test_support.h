#pragma once

// The QML tests' own singleton TestSupport (module ZorbelTest): a real provider on a temporary
// user, with download runs held by the test instead of transfers, a loopback HTTP server, and
// hooks to seed tasks, change them as a run would, and hold the clipboard's answers.

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "core/async.h"
#include "providers/scripted_runs.h"
#include "support/test_http_server.h"
#include "support/tls_front.h"

namespace zorbel {
class DownloadProvider;
class ProviderQml;
class ThemeNotifier;
} // namespace zorbel

namespace zorbel::test {

class TestSupport : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString origin READ origin CONSTANT)
    // The last notice shown since the last reset ("" for none), its time and how many were shown.
    // At the tests' clock speed a notice is on for a tenth of a second or so, which a poll of
    // Notices can miss on a busy machine: a test waits for the notice here instead.
    Q_PROPERTY(QString lastNotice READ lastNotice NOTIFY noticeShown)
    Q_PROPERTY(int lastNoticeMs READ lastNoticeMs NOTIFY noticeShown)
    Q_PROPERTY(int noticesShown READ noticesShown NOTIFY noticeShown)

public:
    TestSupport();
    ~TestSupport() override;

    ProviderQml *qml() const { return _qml.get(); }
    QString origin() const { return _server.origin(); }
    QString lastNotice() const { return _lastNotice; }
    int lastNoticeMs() const { return _lastNoticeMs; }
    int noticesShown() const { return _noticesShown; }

    // Back to a fresh user: no tasks or torrents, dark theme, English, no notice, clipboard answers
    // at once.
    Q_INVOKABLE void reset();
    // A queued plain-file task added as the screens add one; returns its id.
    Q_INVOKABLE QString seedTask(const QString &title);
    // A run's progress event on the task (its speed in bytes per second), then the provider's
    // notification.
    Q_INVOKABLE void setProgress(const QString &id, double progress, qint64 bytesPerSecond);
    // Requests the loopback server has seen for a path.
    Q_INVOKABLE int requestCount(const QString &path) const;
    // A file on the loopback server that answers after a short wait.
    Q_INVOKABLE QString slowFileUrl() const;
    // A file whose body takes about two seconds (256 KiB at 128 KiB/s).
    Q_INVOKABLE QString slowBodyUrl() const;
    // The slow body stops after its first 64 KiB while held, until let go.
    Q_INVOKABLE void holdSlowBody(bool hold);

    // Sets fields of a task as a run or the queue would, then the provider notifies. Keys: status,
    // isPaused, progress, totalSize, speed, eta, chunkProgress (a list, or null for none),
    // speedHistory, priority, retryCount, category, errorMessage, filePath, customName, thumbnail,
    // isDirect, isAudioOnly, qualityLabel, type, platform, addedAt.
    Q_INVOKABLE void setTask(const QString &id, const QVariantMap &fields);
    // A torrent in the list (not started). Keys: id, name, files ([{path, size, selected}]),
    // totalSize, magnetUri, torrentFilePath, status, progress, speed, eta, peers, seeds, utpPeers,
    // errorMessage, addedAt, outputDir (the download folder when not given). Returns its id.
    Q_INVOKABLE QString seedTorrent(const QVariantMap &fields);
    // A file (with a few bytes) at this path inside the download folder; returns its full path.
    Q_INVOKABLE QString makeFile(const QString &relativePath);
    Q_INVOKABLE bool fileExists(const QString &path) const;
    Q_INVOKABLE QString downloadDir() const;

    // The shell actions the screens asked for, as "action path", in order; the desktop sees none.
    Q_INVOKABLE QStringList shellCalls() const { return _shellCalls; }
    // The answer of openWith and openFolder from now on (true after reset).
    Q_INVOKABLE void setShellAnswer(bool ok) { _shellAnswer = ok; }
    // The task's status by name ("merging") and the user's pause flag, then a notification.
    Q_INVOKABLE void setStatus(const QString &id, const QString &status, bool isPaused = false);
    // A preview as a resolver would give it: {title, isYouTube, isDirect, deliverableHeights,
    // thumbnail, duration, uploader, viewCount, formats: [{formatId, ext, height, quality, vcodec,
    // acodec, filesize}]}.
    Q_INVOKABLE void setPreview(const QVariantMap &preview);
    // A .torrent file in the temporary folder with files of these paths ("dir/a.mkv") and sizes.
    Q_INVOKABLE QString writeTorrentFile(const QStringList &paths, const QVariantList &sizes);
    // An opaque picture (a diagonal two-colour gradient) as a file; its file URL, for thumbnails.
    Q_INVOKABLE QString writePicture(const QString &name, int width, int height);
    // What the file picker answers: a path, "" for a cancelled pick, or undefined for the real dialog.
    Q_INVOKABLE void setPickerAnswer(const QVariant &path);
    // The stored preferences as the program keeps them: undefined when not stored.
    Q_INVOKABLE QVariant boolPref(const QString &key) const;
    Q_INVOKABLE QVariant stringPref(const QString &key) const;
    Q_INVOKABLE void setBoolPref(const QString &key, bool value);
    Q_INVOKABLE int picks() const;
    // Where the last folder picker opened.
    Q_INVOKABLE QString pickerStartFolder() const;
    // Puts the clock's present time at today's hour and minute (it runs on from there).
    Q_INVOKABLE void setClockToday(int hour, int minute);

    // The links opened through Links (recorded, never opened).
    Q_INVOKABLE QStringList openedLinks() const;
    // Holds the clearing of the browser profile until released; counts the clearings asked.
    Q_INVOKABLE void holdBrowserClear(bool hold);
    Q_INVOKABLE void releaseBrowserClear();
    Q_INVOKABLE int browserClears() const { return _browserClears; }
    // The provider's transient state as the home screen reads it, then one notification. Keys:
    // isFetching, isFetchingFile, fetchError, loginUrl, clipboardSuggestion (a string, or null to
    // clear), tabRequest, sharedUrl, quickAddMiss, extension ({browser, id} or null), handoffs (added
    // to the counter), installer (a file path, "" for a task without one, null for none).
    Q_INVOKABLE void setHomeState(const QVariantMap &state);
    // The update check's answer for the home screen: [version, url, hasSetup], or [] for none.
    Q_INVOKABLE void setUpdate(const QVariantList &info);
    Q_INVOKABLE QStringList shownInstallers() const;
    // Moves the clock's present time by this many milliseconds (undone by reset).
    Q_INVOKABLE void shiftClock(double ms);
    // The first tasks of the list seeded as the home screen sees new ones: the provider's taskAdded.
    Q_INVOKABLE void announceTask();

    // The browser extension's contact with the bridge now, as an accepted ping records it.
    // The English texts of the table that French writes otherwise (for a walk in French that
    // hears no English leftover).
    Q_INVOKABLE QStringList englishOnlyTexts() const;
    Q_INVOKABLE void bridgeContact(const QString &browser);
    // Whether the unpacked extension (extension/chrome/manifest.json) lies beside the program.
    Q_INVOKABLE void setExtensionFolder(bool present);
    Q_INVOKABLE QString extensionFolder() const;
    // The updater's progress as a run publishes it: stage by name, bytes received and expected.
    Q_INVOKABLE void setUpdateProgress(const QString &stage, double received, double total, const QString &error = QString());
    // The update check and the updater for real, against an https site of this test's own: its
    // manifest offers `version` (the running one is 1.0.0) with a .deb installer whose digest is
    // right or wrong. Undone by reset. The installer a run verified is recorded, never opened.
    Q_INVOKABLE void serveUpdateSite(const QString &version, bool rightDigest);
    Q_INVOKABLE QString updatePageUrl() const;
    Q_INVOKABLE int installersHandedOver() const { return _installersHandedOver; }

    Q_INVOKABLE void holdClipboard(bool hold);
    Q_INVOKABLE void releaseClipboard();
    Q_INVOKABLE int heldClipboardAnswers() const;

    // Turns the program's accessibility on or off, as a screen reader on the bus does: controls
    // then give their own names (a button its text) as they do over AT-SPI.
    Q_INVOKABLE void setAccessibilityActive(bool active);
    // What a screen reader is told of an item, from the same accessible interface the AT-SPI
    // bridge reads: {name, description, role (an Accessible role), checkable, checked, focusable,
    // invisible, value (for a progress bar or slider, else undefined)}; {} for no interface.
    Q_INVOKABLE QVariantMap accessible(QObject *item) const;

signals:
    void noticeShown();

private:
    QString _lastNotice;
    int _lastNoticeMs = 0;
    int _noticesShown = 0;
    QTemporaryDir _temp;
    std::unique_ptr<ThemeNotifier> _theme;
    ScriptedRuns _runs;
    std::unique_ptr<DownloadProvider> _provider;
    std::unique_ptr<ProviderQml> _qml;
    TestHttpServer _server;
    std::unique_ptr<TlsFront> _tls;
    int _installersHandedOver = 0;
    Promise<void> _never;
    QStringList _shellCalls;
    bool _shellAnswer = true;
    qint64 _clockShiftMs = 0;
    std::shared_ptr<bool> _slowBodyGoesOn = std::make_shared<bool>(true);
    int _torrentFiles = 0;
    int _browserClears = 0;
    bool _holdBrowserClear = false;
    QList<std::function<void()>> _heldBrowserClears;
};

} // namespace zorbel::test
