/*
 * Reduces a caught exception to plain text, dropping a leading "Exception: " unless it is an
 * AppError.
 */
#include "models/app_error.h"

namespace zorbel {

QString errorText(const std::exception &error) {
    // Checked before what(), which for a TsJoinException would give "TsJoinException: cancelled"
    // instead of "cancelled".
    if (auto *own = dynamic_cast<const ZorbelError *>(&error)) {
        if (dynamic_cast<const AppError *>(own)) return own->message();
        QString text = own->message();
        if (text.startsWith(QLatin1String("Exception: "))) text = text.mid(11);
        return text;
    }
    QString text = QString::fromUtf8(error.what());
    if (text.startsWith(QLatin1String("Exception: "))) text = text.mid(11);
    return text;
}

QString errorText(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined behaviour.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace zorbel
