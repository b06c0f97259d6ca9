#include "services/speed_test_service.h"

#include <QUrl>

#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"

namespace zorbel {

namespace {

// Pieces are read at most this large; the count may pass the cap by less than one of them.
constexpr qint64 kPiece = 64 * 1024;

// x rounded to the nearest whole number, halves going up (x >= 0).
qint64 roundHalfUp(double x) { return qint64(std::floor(x + 0.5)); }

// x with `decimals` decimals (1 or 2), halves going up.
QString fixed(double x, int decimals) {
    const qint64 scale = decimals == 2 ? 100 : 10;
    const qint64 scaled = roundHalfUp(x * double(scale));
    return QStringLiteral("%1.%2").arg(scaled / scale).arg(scaled % scale, decimals, 10, QLatin1Char('0'));
}

} // namespace

QString SpeedTestService::rateText(double rate) {
    constexpr double kGiB = 1073741824.0;
    constexpr double kMiB = 1048576.0;
    if (rate > kGiB) return fixed(rate / kGiB, 2) + QStringLiteral(" GB/s");
    if (rate > kMiB) return fixed(rate / kMiB, 1) + QStringLiteral(" MB/s");
    if (rate > 1024.0) return QString::number(roundHalfUp(rate / 1024.0)) + QStringLiteral(" KB/s");
    return QString::number(roundHalfUp(rate)) + QStringLiteral(" B/s");
}

double SpeedTestService::fractionOf(qint64 bytes, std::optional<qint64> declaredLength) {
    const qint64 target = declaredLength && *declaredLength > 0 ? std::min(*declaredLength, kEnoughBytes) : kEnoughBytes;
    return std::clamp(double(bytes) / double(target), 0.0, 1.0);
}

QString SpeedTestService::evaluate(const Measurement &m) {
    if (m.bytes < kMinBytes) throw AppError(S::errInsufficientData());
    // Less than 10 MiB measures the link only when it took its time and came piece after piece. A
    // fast link may bring a whole larger file within half a second: that is rated all the same.
    // A burst after a wait, before or after the head, shows the wait: the body's own reads must
    // spread over the time too.
    if (m.bytes < kEnoughBytes && (m.elapsedMs < kMinElapsedMs || m.arrivals <= 2 || m.spreadMs < kMinElapsedMs))
        throw AppError(S::errInsufficientData());
    const double seconds = double(std::max<qint64>(m.elapsedMs, 1)) / 1000.0;
    return rateText(double(m.bytes) / seconds);
}

void SpeedTestService::Stop::operator()() {
    _stopped = true;
    if (const auto client = _client.lock()) client->close();
}

QCoro::Task<SpeedTestService::Measurement> SpeedTestService::measure(QString url, qint64 capBytes, Progress progress,
                                                                     std::shared_ptr<Stop> stop) {
    auto client = std::make_shared<HttpClient>();
    if (stop) {
        stop->_client = client;
        if (stop->_stopped) client->close(); // its request then fails at once
    }
    try {
        HttpRequest request;
        request.url = QUrl(url);
        request.headersTimeout = kHeadTimeout + std::chrono::seconds(1); // a backstop behind the limit below
        // Timed from the request: a server that holds its answer back has the link's time too.
        const qint64 started = Clock::monotonicMs();
        HttpResponse response = co_await withTimeout(client->send(std::move(request)), kHeadTimeout,
                                                     QStringLiteral("speed test response head"));
        // The status is not looked at: whatever body comes is measured.
        const std::optional<qint64> declared = response.contentLength;
        qint64 toldAt = started;
        qint64 firstArrival = -1;
        qint64 lastArrival = -1;
        Measurement m;
        while (true) {
            const std::optional<QByteArray> piece = co_await response.body->next(kPiece);
            if (!piece) break;
            if (const qint64 at = Clock::monotonicMs(); at != lastArrival) {
                if (firstArrival < 0) firstArrival = at;
                lastArrival = at;
                ++m.arrivals;
            }
            m.bytes += piece->size();
            if (m.bytes >= capBytes) {
                m.capped = true;
                break;
            }
            const qint64 now = Clock::monotonicMs();
            if (m.bytes >= kEnoughBytes && now - started >= kMinElapsedMs) break;
            if (progress && now - toldAt >= kProgressPeriod.count()) {
                toldAt = now;
                progress(m.bytes, fractionOf(m.bytes, declared));
            }
        }
        // Up to the last bytes: a server that holds its end back (a close-delimited body left open)
        // adds nothing to the time the bytes took.
        m.elapsedMs = (lastArrival < 0 ? Clock::monotonicMs() : lastArrival) - started;
        m.spreadMs = lastArrival < 0 ? 0 : lastArrival - firstArrival;
        response.body->cancel();
        client->close();
        // A body that a stop cut short is no measurement.
        if (stop && stop->_stopped) throw HttpClientError(HttpClientError::Kind::Closed, QStringLiteral("HTTP client closed"));
        if (progress) progress(m.bytes, 1.0);
        co_return m;
    } catch (...) {
        client->close();
        throw;
    }
}

QCoro::Task<QString> SpeedTestService::test(QString url, Progress progress, std::shared_ptr<Stop> stop) {
    if (url.isEmpty()) throw AppError(S::errSpeedTestEmpty());
    const Measurement m = co_await measure(std::move(url), kCapBytes, std::move(progress), std::move(stop));
    co_return evaluate(m);
}

} // namespace zorbel
