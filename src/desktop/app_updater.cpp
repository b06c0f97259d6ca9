/*
 * Fetches a package installer into a fresh private folder, hashing each block as it is written,
 * and hands the file to a launcher once digest and size agree. run() admits one run at a time and
 * closes the client that download() made; download() does the steps in order. Progress goes
 * through publish(), which stores it before signalling, so the last published numbers are also
 * what a failure reports. A failed step ends in a short code and a false result, with the file and
 * folder removed first.
 */
#include "desktop/app_updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QDebug>
#include <QProcess>
#include <QStorageInfo>
#include <QStandardPaths>
#include <QUrl>

#include <cstdlib>
#include <limits>
#include <sys/stat.h>

#include "core/async.h"
#include "core/file_names.h"
#include "core/format.h"
#include "core/http_client.h"

namespace zorbel {

namespace {

// A folder of our own under the user's temporary folder: made fresh by mkdtemp, mode 0700.
QString makePrivateFolder() {
    // mkdtemp replaces the six X in place, so it needs this writable copy in the file system's own
    // encoding.
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/zorbel-update-XXXXXX"));
    if (!::mkdtemp(pattern.data())) throw FilesystemError(QStringLiteral("no private folder for the update"));
    ::chmod(pattern.constData(), 0700);
    return QFile::decodeName(pattern);
}

// The Part's file-name rule for the version (the nine characters Windows forbids), then ours.
QString installerName(const QString &version, const QString &extension) {
    QString safe = version;
    // A version such as 1.2/3 becomes 1.2_3, so it cannot add a folder level when the name is
    // joined to the private folder.
    for (QChar &c : safe)
        if (QStringView(u"\\/:*?\"<>|").contains(c)) c = u'_';
    return file_names::safeName(QStringLiteral("zorbel-") + safe + QStringLiteral("-setup") + extension);
}

// Makes one read a task of its own, so that withTimeout can bound each block separately. The
// coroutine's own shared_ptr keeps the body alive while the read is pending.
QCoro::Task<std::optional<QByteArray>> nextBlock(std::shared_ptr<HttpBody> body) {
    co_return co_await body->next(256 * 1024);
}

// The bytes the file system of the folder can still take; none when it cannot tell.
std::optional<qint64> freeSpace(const QString &folder) {
    const QStorageInfo storage(folder);
    if (!storage.isValid()) return std::nullopt;
    const qint64 available = storage.bytesAvailable();
    if (available < 0) return std::nullopt;
    return available;
}

// The installer does not fit in the free space: failure code "no-space", so that the screens say
// so instead of blaming the network.
class NoRoom : public FilesystemError {
public:
    using FilesystemError::FilesystemError;
};

// A stated size larger than the free space fails before a byte is written, as in the transfer
// engines: an installer that cannot fit would only fill the disk.
void checkRoom(qint64 size, std::optional<qint64> available, const QString &folder) {
    // An unknown free space passes, and so does a size equal to it: 200 bytes into 200 fit, 201
    // throw. An unstated size of 0 passes too.
    if (available && size > *available)
        throw NoRoom(QStringLiteral("Not enough free space for the update: %1 needed, %2 free in %3")
                                  .arg(sizeText(size), sizeText(*available), folder));
}

bool openWithDesktop(const QString &path) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (tool.isEmpty()) return false;
    // True means that xdg-open was started, not that a handler has opened the file.
    return QProcess::startDetached(tool, {path});
}

} // namespace

QString toString(UpdateStage stage) {
    switch (stage) {
    case UpdateStage::idle: return QStringLiteral("idle");
    case UpdateStage::downloading: return QStringLiteral("downloading");
    case UpdateStage::verifying: return QStringLiteral("verifying");
    case UpdateStage::ready: return QStringLiteral("ready");
    case UpdateStage::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("idle");
}

std::optional<double> UpdateProgress::fraction() const {
    // Avoids dividing by a total of 0. With a total, 50 of 200 gives 0.25 and 300 of 200 is held
    // at 1.0.
    if (total < 1) return std::nullopt;
    return std::clamp(double(received) / double(total), 0.0, 1.0);
}

AppUpdater::AppUpdater() : launcher(openWithDesktop) {}

AppUpdater &AppUpdater::instance() {
    static AppUpdater updater;
    return updater;
}

std::optional<QString> AppUpdater::installerExtension(const QString &url) {
    // Looks at the URL's path alone and in lower case, so /pkg/App.DEB followed by ?v=2 still
    // gives .deb.
    const QString path = QUrl(url).path().toLower();
    for (const char *ext : {".deb", ".rpm", ".flatpakref"})
        if (path.endsWith(QLatin1String(ext))) return QString::fromLatin1(ext);
    return std::nullopt;
}

void AppUpdater::publish(UpdateStage stage, qint64 received, qint64 total, std::optional<QString> error) {
    // Stored before the signal, so a slot that calls progress() sees the new state. Leaving out
    // the error clears an earlier failure code.
    _progress = UpdateProgress{stage, received, total, std::move(error)};
    emit progressChanged();
}

QCoro::Task<bool> AppUpdater::run(UpdateInfo info) {
    if (_running) co_return false;
    // Set before the first suspension, so a second call made while this one waits is turned away.
    _running = true;
    auto downloading = download(std::move(info));
    const bool done = co_await std::move(downloading);
    // There is no client when download() ended before its request, for instance for lack of room.
    if (_client) _client->close();
    _client.reset();
    // Cleared after the client is gone. A slot that calls run() from the final progress signal
    // still finds it set and gets false.
    _running = false;
    co_return done;
}

QCoro::Task<bool> AppUpdater::download(UpdateInfo info) {
    const std::optional<QString> extension = info.setup ? installerExtension(info.setup->url) : std::nullopt;
    if (!info.setup || !extension) {
        publish(UpdateStage::failed, 0, 0, QStringLiteral("no-file"));
        co_return false;
    }
    const UpdateFile setup = *info.setup;
    QString folder;
    QString path;
    // Captures by reference to see the names assigned later; an empty one is skipped. The file
    // goes first because rmdir removes only an empty folder.
    auto cleanUp = [&folder, &path]() {
        if (!path.isEmpty()) QFile::remove(path);
        if (!folder.isEmpty()) QDir().rmdir(folder);
    };
    try {
        folder = makePrivateFolder();
        path = folder + u'/' + installerName(info.version, *extension);
        publish(UpdateStage::downloading, 0, setup.size);
        // Measured once, before the file exists, so it can be compared with the whole size and
        // with the running count of bytes received.
        const std::optional<qint64> available = freeSpace(folder);
        checkRoom(setup.size, available, folder);

        _client = std::make_shared<HttpClient>();
        auto getting = withTimeout(UpdateChecker::_httpsGet(_client, QUrl(setup.url)), std::chrono::milliseconds(kHeadLimitMs),
                                   QStringLiteral("installer"));
        HttpResponse response = co_await std::move(getting);
        if (response.status != 200) {
            response.body->cancel();
            cleanUp();
            publish(UpdateStage::failed, 0, setup.size, QStringLiteral("http-") + QString::number(response.status));
            co_return false;
        }
        const qint64 total = response.contentLength ? *response.contentLength : setup.size;
        // Total serves the display and cap the limit: with 50 bytes stated and a Content-Length of
        // 80, total is 80 but the download stops past 50.
        const qint64 cap = setup.size > 0 ? setup.size : kMaxUnstatedSize;
        if (response.contentLength) checkRoom(*response.contentLength, available, folder);
        // Whatever the server says, the body never takes more than the room there was.
        const qint64 room = available ? *available : std::numeric_limits<qint64>::max();

        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw FilesystemError(file.errorString());
        QCryptographicHash digest(QCryptographicHash::Sha256);
        qint64 received = 0;
        bool oversized = false;
        for (;;) {
            // Each block gets a new time limit, so a slow but steady download may take far longer
            // than 30 s in all.
            auto reading = withTimeout(nextBlock(response.body), std::chrono::milliseconds(kStallLimitMs), QStringLiteral("installer"));
            const std::optional<QByteArray> block = co_await std::move(reading);
            if (!block) break;
            if (received + block->size() > room) {
                response.body->cancel();
                // Throws whenever it is reached: without a known free space, room is the largest
                // qint64 and this branch is not entered.
                checkRoom(received + block->size(), available, folder);
            }
            // With a cap of 1000 and 900 received, a block of 200 is neither written nor counted,
            // so 900 is what gets reported.
            if (received + block->size() > cap) {
                // Past the stated size the count can only differ from it; past 1 GiB it is no installer.
                oversized = true;
                response.body->cancel();
                break;
            }
            if (file.write(*block) != block->size()) throw FilesystemError(file.errorString());
            digest.addData(*block);
            received += block->size();
            publish(UpdateStage::downloading, received, total);
        }
        file.close();
        if (oversized && setup.size < 1) throw NetworkError(QStringLiteral("installer larger than 1 GiB"));
        publish(UpdateStage::verifying, received, total);
        // toHex gives lower-case digits and the comparison is case-sensitive, so the expected
        // digest must be lower case. An oversized download skips this, as its digest covers only a
        // part.
        if (!oversized && QString::fromLatin1(digest.result().toHex()) != setup.sha256) {
            cleanUp();
            publish(UpdateStage::failed, received, total, QStringLiteral("checksum"));
            co_return false;
        }
        if (oversized || (setup.size >= 1 && setup.size != received)) {
            cleanUp();
            publish(UpdateStage::failed, received, total, QStringLiteral("size"));
            co_return false;
        }
        publish(UpdateStage::ready, received, total);
        // A launcher that gives false throws, so the ready stage just published is replaced by
        // failed and the file is removed. After success the file stays, since the detached program
        // may still have to read it.
        if (!launcher || !launcher(path)) throw AppError(QStringLiteral("the installer could not be opened"));
        co_return true;
    } catch (const NoRoom &e) {
        // This handler comes first because handlers are tried in order, and a wider one before it
        // would take NoRoom as well.
        qDebug().noquote() << QStringLiteral("Update failed: ") + errorText(e);
        cleanUp();
        publish(UpdateStage::failed, _progress.received, _progress.total, QString::fromLatin1(kNoSpace));
        co_return false;
    } catch (const std::exception &e) {
        // Different failures, a refused launch among them, share the code "network"; the logged
        // text tells them apart.
        qDebug().noquote() << QStringLiteral("Update failed: ") + errorText(e);
        cleanUp();
        publish(UpdateStage::failed, _progress.received, _progress.total, QStringLiteral("network"));
        co_return false;
    }
}

} // namespace zorbel
