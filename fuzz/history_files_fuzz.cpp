// The history files: "download_history.json" and "torrent_history.json" in the documents folder,
// which the user, a sync tool, another version or a crash may have left in any state. The first
// byte picks the file.

#include "providers/history_store.h"
#include "providers/queue_manager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

namespace {

QTemporaryDir &folder() {
    static QTemporaryDir dir;
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    if (size == 0) return 0;
    const QDir docs(folder().path());
    const bool torrents = data[0] % 2 == 1;
    const QString path = docs.filePath(torrents ? QStringLiteral("torrent_history.json") : QStringLiteral("download_history.json"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        file.write(reinterpret_cast<const char *>(data + 1), qint64(size - 1));
    }
    zorbel::HistoryStore store(folder().path());
    zorbel::TaskList tasks;
    qint64 highest = -1;
    zorbel::fuzz::runTask(store.load(&tasks, [&highest](qint64 id) { highest = id; }));
    for (const auto &task : tasks)
        if (!task || task->id.isEmpty()) std::abort();
    zorbel::TorrentList list;
    zorbel::fuzz::runTask(store.loadTorrents(&list));
    for (const auto &torrent : list)
        if (!torrent) std::abort();
    store.dispose();
    // Nothing is written by reading: the next input starts from its own file alone.
    for (const QString &name : docs.entryList(QDir::Files)) QFile::remove(docs.filePath(name));
    return 0;
}
