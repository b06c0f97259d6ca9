/*
 * Turns exceptions into text and decides whether a failed download may be retried. The
 * exception_ptr forms rethrow to recover the concrete type, then hand on to the reference forms; a
 * null pointer gives empty text.
 */
#include "core/app_error.h"

namespace zorbel {

QString failureText(const std::exception &error) {
    if (auto *own = dynamic_cast<const ZorbelError *>(&error)) return own->toString();
    return QString::fromUtf8(error.what());
}

QString failureText(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return failureText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString errorText(const std::exception &error) {
    if (auto *own = dynamic_cast<const AppError *>(&error)) return own->message();
    QString text = failureText(error);
    // Cuts the 11 characters of the prefix: "Exception: no route" becomes "no route".
    if (text.startsWith(QLatin1String("Exception: "))) text = text.mid(11);
    return text;
}

QString errorText(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

bool isRetryableFailure(std::exception_ptr error) {
    // Without an exception nothing refuses the retry, so null counts as retryable.
    if (!error) return true;
    try {
        std::rethrow_exception(error);
    } catch (const ServerStatusError &e) {
        return !e.isFinal();
    } catch (...) {
        return true;
    }
}

} // namespace zorbel
