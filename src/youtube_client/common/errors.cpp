/*
 * Builds the error texts and sorts caught exceptions into program errors and the rest by their
 * dynamic type.
 */
#include "youtube_client/common/errors.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/json.h"

namespace zorbel {

ArgumentError::ArgumentError(QString name, QString invalidValue, QString message)
    : ProgramError(std::move(message)), _name(std::move(name)), _invalidValue(std::move(invalidValue)) {}

QString ArgumentError::describe() const {
    // One arg call fills all three texts in a single pass, so a "%1" inside the value stays as it
    // is.
    return QStringLiteral("Invalid argument (%1): %2: \"%3\"").arg(_name, message(), _invalidValue);
}

FormatException::FormatException(QString message, QString source) : ZorbelError(std::move(message)), _source(std::move(source)) {}

bool isProgramError(const std::exception &error) {
    if (dynamic_cast<const ProgramError *>(&error)) return true;
    if (dynamic_cast<const JsonTypeError *>(&error)) return true;
    // The library's parse_error is not among these tests, so malformed JSON text yields false.
    if (dynamic_cast<const nlohmann::json::type_error *>(&error)) return true;
    if (dynamic_cast<const nlohmann::json::out_of_range *>(&error)) return true;
    if (dynamic_cast<const nlohmann::json::invalid_iterator *>(&error)) return true;
    if (dynamic_cast<const std::logic_error *>(&error)) return true;
    // Needs its own test because it derives from std::exception, not from std::logic_error.
    if (dynamic_cast<const std::bad_optional_access *>(&error)) return true;
    return false;
}

bool isProgramError(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined behaviour, so null is answered first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return isProgramError(e);
    } catch (...) {
        return false;
    }
}

} // namespace zorbel
