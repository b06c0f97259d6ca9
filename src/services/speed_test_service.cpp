#include "services/speed_test_service.h"

#include <QUrl>

#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "models/app_error.h"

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

QString SpeedTestService::evaluate(const Measurement &m) {
    if (m.bytes < kMinBytes || (m.elapsedMs < kMinElapsedMs && !m.capped)) throw AppError(S::errInsufficientData());
    const double seconds = double(std::max<qint64>(m.elapsedMs, 1)) / 1000.0;
    return rateText(double(m.bytes) / seconds);
}

QCoro::Task<SpeedTestService::Measurement> SpeedTestService::measure(QString url, qint64 capBytes) {
    auto client = std::make_shared<HttpClient>();
    try {
        HttpRequest request;
        request.url = QUrl(url);
        HttpResponse response = co_await withTimeout(client->send(std::move(request)), kHeadTimeout,
                                                     QStringLiteral("speed test response head"));
        // The status is not looked at: whatever body comes is measured.
        const qint64 started = Clock::monotonicMs();
        Measurement m;
        while (true) {
            const std::optional<QByteArray> piece = co_await response.body->next(kPiece);
            if (!piece) break;
            m.bytes += piece->size();
            if (m.bytes >= capBytes) {
                m.capped = true;
                break;
            }
            if (m.bytes >= kEnoughBytes && Clock::monotonicMs() - started >= kMinElapsedMs) break;
        }
        m.elapsedMs = Clock::monotonicMs() - started;
        response.body->cancel();
        client->close();
        co_return m;
    } catch (...) {
        client->close();
        throw;
    }
}

QCoro::Task<QString> SpeedTestService::test(QString url) {
    if (url.isEmpty()) throw AppError(S::errSpeedTestEmpty());
    const Measurement m = co_await measure(std::move(url));
    co_return evaluate(m);
}

} // namespace zorbel
