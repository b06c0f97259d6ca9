#pragma once

// The YouTube client tells two kinds of failure apart:
//  - exceptions: recoverable failures that outside input or the network can cause (the
//    YoutubeKavrelException family, transfer failures, text that is not JSON, XML, a media type or
//    a number, time-outs). `retry` repeats a request sequence after these.
//  - program errors: an invalid argument, a required value that is missing, a value of the wrong
//    type, an index out of range, a feature that is not implemented. These pass straight through.
// Every program error derives from ProgramError; isProgramError() also knows the library types
// that mean the same.

#include <QString>

#include <exception>

#include "core/app_error.h"

namespace zorbel {

class ProgramError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

// An argument that is not acceptable: its name, the offending value and a message.
class ArgumentError : public ProgramError {
public:
    ArgumentError(QString name, QString invalidValue, QString message);
    const QString &name() const noexcept { return _name; }
    const QString &invalidValue() const noexcept { return _invalidValue; }
    // "Invalid argument (name): message: "value""
    QString describe() const;
    QString toString() const override { return describe(); }

private:
    QString _name;
    QString _invalidValue;
};

// A value that must be present is missing.
class MissingValueError : public ProgramError {
public:
    using ProgramError::ProgramError;
};

// A value is of another type than the one asked for.
class WrongTypeError : public ProgramError {
public:
    using ProgramError::ProgramError;
};

// A position outside a list or text.
class RangeError : public ProgramError {
public:
    using ProgramError::ProgramError;
};

// Input of a kind the client does not read.
class UnimplementedError : public ProgramError {
public:
    using ProgramError::ProgramError;
};

// Text that does not have the expected syntax (a number, a date, a media type, XML, a percent
// encoding). This is an exception, not a program error: outside input causes it.
class FormatException : public ZorbelError {
public:
    explicit FormatException(QString message, QString source = {});
    const QString &source() const noexcept { return _source; }

private:
    QString _source;
};

// A plain failure with a message, of the exception kind (its text form is "Exception: <message>").
class GeneralException : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
    QString toString() const override { return QStringLiteral("Exception: ") + message(); }
};

// True for the program-error kind, false for every exception.
bool isProgramError(const std::exception &error);
bool isProgramError(std::exception_ptr error);

} // namespace zorbel
