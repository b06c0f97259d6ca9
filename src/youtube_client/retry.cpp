#include "youtube_client/retry.h"

#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/fatal_failure_exception.h"
#include "youtube_client/exceptions/http_client_closed.h"
#include "youtube_client/exceptions/request_limit_exceeded_exception.h"
#include "youtube_client/exceptions/video_unplayable_exception.h"
#include "youtube_client/youtube_logging.h"

namespace zorbel::retry_detail {

namespace {

// The text form of a failure: the family's "<class>: <message>", else the message.
QString textForm(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const YoutubeKavrelException &e) {
        return e.toString();
    } catch (const ZorbelError &e) {
        return e.toString();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

} // namespace

int cost(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RequestLimitExceededException &) {
        return 2;
    } catch (const FatalFailureException &) {
        return 3;
    } catch (const VideoUnplayableException &) {
        return 5;
    } catch (...) {
        return 1;
    }
}

std::exception_ptr afterFailure(const YoutubeHttpClient &client, std::exception_ptr failure, int &budget) {
    if (isProgramError(failure)) return failure;
    if (client.isClosed()) return std::make_exception_ptr(HttpClientClosedException());
    qCWarning(lcYoutubeRetry).noquote() << QStringLiteral("Retrying after exception: ") + redactKeys(textForm(failure));
    budget -= cost(failure);
    if (budget <= 0) return failure;
    return nullptr;
}

} // namespace zorbel::retry_detail
