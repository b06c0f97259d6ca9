/*
 * Turns a torrent list entry into its history object and back, and keeps its display texts in step
 * with the figures behind them. Going out, toJson nests each file's object in the entry and writes
 * the status by name; coming back, fromJson rebuilds the files through TorrentFile, puts
 * interrupted work back in the queue and throws JsonTypeError when a required value is absent.
 * Speed, ETA, peer counts and the error message stay out of the object, so a loaded entry starts
 * with their defaults.
 */
#include "models/torrent_info.h"

#include "core/format.h"

#include <algorithm>
#include <array>
#include <limits>

namespace zorbel {

namespace {

// Indexed by the enumerator's value in both directions, so the order must match TorrentStatus:
// "seeding" is at 4 because TorrentStatus::seeding is 4. The texts are also what the history
// holds; after a rename, entries stored under the old name would load as queued.
constexpr std::array<const char *, 8> kStatusNames = {"parsing", "fetching", "queued",    "downloading",
                                                      "seeding", "paused",   "completed", "error"};

} // namespace

QString toString(TorrentStatus status) { return QLatin1String(kStatusNames.at(size_t(status))); }

std::optional<TorrentStatus> torrentStatusFromString(const QString &name) {
    for (size_t i = 0; i < kStatusNames.size(); ++i)
        if (name == QLatin1String(kStatusNames[i])) return TorrentStatus(i);
    return std::nullopt;
}

QString qualifiedName(TorrentStatus status) { return QStringLiteral("TorrentStatus.") + toString(status); }

QDebug operator<<(QDebug debug, TorrentStatus status) {
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << qualifiedName(status);
    return debug;
}

// --- TorrentFile -----------------------------------------------------------------------------

QString TorrentFile::sizeLabel() const { return sizeText(size); }

Json TorrentFile::toJson() const {
    Json obj = Json::object();
    obj["path"] = json::str(path);
    obj["size"] = size;
    obj["selected"] = selected;
    return obj;
}

TorrentFile TorrentFile::fromJson(const Json &obj) {
    TorrentFile file;
    file.path = json::requireString(obj, "path");
    // Read as an optional so that a missing size can be told from a stored 0, which is accepted.
    const auto size = json::optInt(obj, "size");
    if (!size) throw JsonTypeError(QStringLiteral("\"size\" is missing"));
    file.size = *size;
    file.selected = json::boolean(obj, "selected", true);
    return file;
}

// --- TorrentInfo -----------------------------------------------------------------------------

TorrentInfo::TorrentInfo(Required values)
    : id(std::move(values.id)), name(std::move(values.name)), totalSize(values.totalSize),
      files(std::move(values.files)), trackers(std::move(values.trackers)), status(values.status),
      outputDir(std::move(values.outputDir)) {}

void TorrentInfo::setSpeed(qint64 bytesPerSecond) {
    speedBytes = bytesPerSecond;
    speed = torrentSpeedText(bytesPerSecond);
}

// The figure is kept as given even when the text is blank: 0 stores 0 and clears the text, so an
// old estimate does not linger on screen.
void TorrentInfo::setEta(qint64 seconds) {
    etaSeconds = seconds;
    eta = seconds >= 1 ? etaText(seconds) : QString();
}

QString TorrentInfo::sizeLabel() const { return sizeText(totalSize); }

// Without a file list the whole size stands in, but a list with nothing selected gives 0. Files of
// zero or negative size add nothing. Each addition is capped at the room left below the qint64
// maximum, so the sum stops there instead of overflowing: with 10 left, a file of 25 adds 10.
qint64 TorrentInfo::selectedSize() const {
    if (files.isEmpty()) return totalSize;
    qint64 sum = 0;
    for (const TorrentFile &f : files)
        if (f.selected && f.size > 0) sum += std::min(f.size, std::numeric_limits<qint64>::max() - sum);
    return sum;
}

QString TorrentInfo::selectedSizeLabel() const { return sizeText(selectedSize()); }

Json TorrentInfo::toJson() const {
    Json obj = Json::object();
    obj["id"] = json::str(id);
    obj["name"] = json::str(name);
    obj["totalSize"] = totalSize;
    Json fileList = Json::array();
    for (const TorrentFile &f : files) fileList.push_back(f.toJson());
    obj["files"] = std::move(fileList);
    Json trackerList = Json::array();
    for (const QString &t : trackers) trackerList.push_back(json::str(t));
    obj["trackers"] = std::move(trackerList);
    obj["outputDir"] = json::str(outputDir);
    // The two sources are written only when set, so an entry without one has no such key.
    if (magnetUri) obj["magnetUri"] = json::str(*magnetUri);
    if (torrentFilePath) obj["torrentFilePath"] = json::str(*torrentFilePath);
    obj["addedAt"] = json::str(formatIsoLocal(addedAt));
    obj["status"] = json::str(toString(status));
    obj["progress"] = double(progress); // a real: written with its fraction
    return obj;
}

TorrentInfo TorrentInfo::fromJson(const Json &obj) {
    if (!obj.is_object()) throw JsonTypeError(QStringLiteral("a torrent should be an object"));
    TorrentInfo info;

    // A torrent that was running waits in the queue again; the provider restarts queued entries.
    const QString storedStatus = json::string(obj, "status", QStringLiteral("queued"));
    // The remaining states come back as stored, "parsing" included. An entry in error returns
    // without its message, which toJson does not write.
    if (storedStatus == QLatin1String("downloading") || storedStatus == QLatin1String("seeding") ||
        storedStatus == QLatin1String("fetching"))
        info.status = TorrentStatus::queued;
    else
        info.status = torrentStatusFromString(storedStatus).value_or(TorrentStatus::queued);

    info.id = json::requireString(obj, "id");
    info.name = json::requireString(obj, "name");
    info.totalSize = json::integer(obj, "totalSize", 0);

    // An element that is not an object is skipped, yet an object without a path or size throws and
    // fails the whole torrent.
    if (const Json *list = json::optArray(obj, "files")) {
        for (const Json &element : *list)
            if (element.is_object()) info.files.append(TorrentFile::fromJson(element));
    }
    // Stricter than the files: a single tracker that is not a text rejects the entry.
    if (const Json *list = json::optArray(obj, "trackers")) {
        for (const Json &element : *list) {
            if (!element.is_string())
                throw JsonTypeError(QStringLiteral("a tracker should be a text, found %1").arg(QString::fromUtf8(element.type_name())));
            info.trackers.append(QString::fromStdString(element.get_ref<const std::string &>()));
        }
    }

    info.outputDir = json::string(obj, "outputDir");
    info.magnetUri = json::optString(obj, "magnetUri");
    info.torrentFilePath = json::optString(obj, "torrentFilePath");
    // A date that cannot be parsed becomes the time of loading, so it does not cost the user the
    // entry.
    info.addedAt = parseIsoDateTime(json::string(obj, "addedAt")).value_or(Clock::now());
    // Unlike a task, a completed torrent keeps the progress it was stored with.
    info.progress = json::real(obj, "progress", 0);
    return info;
}

} // namespace zorbel
