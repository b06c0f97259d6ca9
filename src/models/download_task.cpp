#include "models/download_task.h"

#include <array>

#include "core/format.h"
#include "l10n/strings.h"

namespace zorbel {

namespace {

constexpr std::array<const char *, 8> kStatusNames = {"queued", "scheduled", "downloading", "merging",
                                                      "paused", "completed", "error",       "cancelled"};
constexpr std::array<const char *, 3> kTypeNames = {"http", "youtube", "torrent"};

template <typename E, size_t N>
std::optional<E> byName(const std::array<const char *, N> &names, const QString &name) {
    for (size_t i = 0; i < N; ++i)
        if (name == QLatin1String(names[i])) return E(i);
    return std::nullopt;
}

} // namespace

QString toString(DownloadStatus status) { return QLatin1String(kStatusNames.at(size_t(status))); }
QString toString(DownloadType type) { return QLatin1String(kTypeNames.at(size_t(type))); }

std::optional<DownloadStatus> downloadStatusFromString(const QString &name) {
    return byName<DownloadStatus>(kStatusNames, name);
}
std::optional<DownloadType> downloadTypeFromString(const QString &name) { return byName<DownloadType>(kTypeNames, name); }

QString qualifiedName(DownloadStatus status) { return QStringLiteral("DownloadStatus.") + toString(status); }
QString qualifiedName(DownloadType type) { return QStringLiteral("DownloadType.") + toString(type); }

QDebug operator<<(QDebug debug, DownloadStatus status) {
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << qualifiedName(status);
    return debug;
}

QDebug operator<<(QDebug debug, DownloadType type) {
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << qualifiedName(type);
    return debug;
}

DownloadTask::DownloadTask(Required values)
    : id(std::move(values.id)), url(std::move(values.url)), info(std::move(values.info)),
      formatSelector(std::move(values.formatSelector)), qualityLabel(std::move(values.qualityLabel)),
      isAudioOnly(values.isAudioOnly), outputDir(std::move(values.outputDir)), type(values.type),
      status(values.status), priority(values.priority), scheduledAt(std::move(values.scheduledAt)),
      isPlaylist(values.isPlaylist), customName(std::move(values.customName)) {}

namespace {

// The states in which a task can hold a pause: under way, or waiting in the queue.
bool holdsPause(DownloadStatus status) {
    return status == DownloadStatus::downloading || status == DownloadStatus::merging || status == DownloadStatus::paused ||
           status == DownloadStatus::queued;
}

} // namespace

Json DownloadTask::toJson() const {
    Json obj = Json::object();
    obj["id"] = json::str(id);
    obj["url"] = json::str(url);
    obj["info"] = info.toJson();
    obj["formatSelector"] = json::str(formatSelector);
    obj["qualityLabel"] = json::str(qualityLabel);
    obj["isAudioOnly"] = isAudioOnly;
    obj["outputDir"] = json::str(outputDir);
    obj["addedAt"] = json::str(formatIsoLocal(addedAt));
    obj["status"] = json::str(toString(status));
    obj["progress"] = double(progress); // a real: written with its fraction (100.0)
    obj["totalSize"] = json::str(totalSize);
    obj["priority"] = priority;
    obj["type"] = json::str(toString(type));
    if (scheduledAt) obj["scheduledAt"] = json::str(formatIsoLocal(*scheduledAt));
    if (filePath) obj["filePath"] = json::str(*filePath);
    if (errorMessage) obj["errorMessage"] = json::str(*errorMessage);
    if (errorStatus && errorMessage) obj["errorStatus"] = *errorStatus;
    if (category) obj["category"] = json::str(*category);
    if (isPlaylist) obj["isPlaylist"] = true;
    if (customName) obj["customName"] = json::str(*customName);
    if (outputPath) obj["outputPath"] = json::str(*outputPath);
    if (audioUrl) obj["audioUrl"] = json::str(*audioUrl);
    if (!partUrls.isEmpty()) {
        Json parts = Json::array();
        for (const QString &part : partUrls) parts.push_back(json::str(part));
        obj["partUrls"] = std::move(parts);
    }
    // The user's pause (or a quit's) outlives the run; written only when set, so a list without
    // paused tasks reads as it always did.
    if (isPaused && holdsPause(status)) obj["isPaused"] = true;
    return obj;
}

DownloadTask DownloadTask::fromJson(const Json &obj) {
    if (!obj.is_object()) throw JsonTypeError(QStringLiteral("a task should be an object"));
    DownloadTask task;

    // Running states cannot survive a restart: they wait in the queue again. A status we do not
    // know (or none) is taken as a finished task.
    const QString storedStatus = json::string(obj, "status", QStringLiteral("completed"));
    if (storedStatus == QLatin1String("downloading") || storedStatus == QLatin1String("merging") ||
        storedStatus == QLatin1String("paused"))
        task.status = DownloadStatus::queued;
    else
        task.status = downloadStatusFromString(storedStatus).value_or(DownloadStatus::completed);

    // An unusable schedule time is no schedule time; it never fails the record.
    if (const auto it = obj.find("scheduledAt"); it != obj.end() && it->is_string())
        task.scheduledAt = parseIsoDateTime(QString::fromStdString(it->get_ref<const std::string &>()));

    task.type = downloadTypeFromString(json::string(obj, "type", QStringLiteral("http"))).value_or(DownloadType::http);

    task.id = json::requireString(obj, "id");
    task.url = json::requireString(obj, "url");
    const Json *info = json::optObject(obj, "info");
    if (!info) throw JsonTypeError(QStringLiteral("\"info\" is missing"));
    task.info = VideoInfo::fromStoredJson(*info);

    task.formatSelector = json::string(obj, "formatSelector", QStringLiteral("best"));
    task.qualityLabel = json::string(obj, "qualityLabel");
    task.isAudioOnly = json::boolean(obj, "isAudioOnly");
    task.outputDir = json::string(obj, "outputDir");
    task.totalSize = json::string(obj, "totalSize");
    // The history keeps the size text alone: the figure is read back from it.
    task.totalBytes = bytesOfStoredSizeText(task.totalSize);
    task.priority = int(json::integer(obj, "priority", 5));
    task.isPlaylist = json::boolean(obj, "isPlaylist");
    task.filePath = json::optString(obj, "filePath");
    task.category = json::optString(obj, "category");
    task.customName = json::optString(obj, "customName");
    task.outputPath = json::optString(obj, "outputPath");
    task.audioUrl = json::optString(obj, "audioUrl");
    if (const Json *parts = json::optArray(obj, "partUrls"))
        for (const Json &part : *parts)
            if (part.is_string()) task.partUrls.append(QString::fromStdString(part.get<std::string>()));

    task.addedAt = parseIsoDateTime(json::string(obj, "addedAt")).value_or(Clock::now());

    task.progress = task.status == DownloadStatus::completed ? 100.0 : json::real(obj, "progress", 0);

    // A download paused when the list was written waits in the queue, still paused, until the user
    // resumes it.
    if (json::boolean(obj, "isPaused") && task.status == DownloadStatus::queued) task.isPaused = true;

    // The message of an interrupted transfer is stale; a paused or waiting task keeps its notice.
    if (storedStatus != QLatin1String("downloading") && storedStatus != QLatin1String("merging"))
        task.errorMessage = json::optString(obj, "errorMessage");
    if (task.errorMessage) {
        // Only a status a server can send; anything else is no status.
        const qint64 status = json::integer(obj, "errorStatus", 0);
        if (status >= 100 && status <= 999) task.errorStatus = int(status);
    }

    return task;
}

void DownloadTask::takeFigures(const DownloadProgress &event) {
    speed = event.speed;
    eta = event.eta;
    totalSize = event.totalSize;
    speedBytes = event.bytesPerSecond.value_or(0);
    etaSeconds = event.secondsLeft;
    totalBytes = event.totalBytes;
}

void DownloadTask::clearSpeedAndEta() {
    speed.clear();
    eta.clear();
    speedBytes = 0;
    etaSeconds.reset();
}

std::optional<QString> DownloadTask::shownError() const {
    if (status == DownloadStatus::error && errorStatus && errorMessage) return S::errServerReturned(*errorStatus);
    return errorMessage;
}

} // namespace zorbel
