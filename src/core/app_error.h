#pragma once

#include <QString>
#include <exception>
#include <string>

namespace zorbel {

// Base of every failure Zorbel raises itself. The text form is the message alone unless a kind
// says otherwise (the YouTube client's failures put their class name in front).
class ZorbelError : public std::exception {
public:
    explicit ZorbelError(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {}
    const QString &message() const noexcept { return _message; }
    virtual QString toString() const { return _message; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
};

// A failure whose message is already the text to show to the user.
class AppError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

// An AppError that also names the page where the user must sign in.
class LoginRequiredError : public AppError {
public:
    LoginRequiredError(QString message, QString loginUrl) : AppError(std::move(message)), _loginUrl(std::move(loginUrl)) {}
    const QString &loginUrl() const noexcept { return _loginUrl; }

private:
    QString _loginUrl;
};

// Failures of the transfer engines: bad URL, server status, dropped connection, a page instead of a file.
class NetworkError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

// A server that answered a request for the file with an error status: the message is "Server
// returned {n}" in the language of the moment. `final` is true when the answer refuses the file
// itself (a client error other than 408 Request Timeout and 429 Too Many Requests, met before the
// server ever gave a byte of it): asking again would get the same answer, so the download is not
// retried.
class ServerStatusError : public NetworkError {
public:
    ServerStatusError(QString message, int status, bool final)
        : NetworkError(std::move(message)), _status(status), _final(final) {}
    int status() const noexcept { return _status; }
    bool isFinal() const noexcept { return _final; }

    // A client error that no repetition of the same request mends.
    static bool refusesFile(int status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

private:
    int _status;
    bool _final;
};

// Whether a failed download is worth an automatic retry: every failure but a ServerStatusError
// that is final.
bool isRetryableFailure(std::exception_ptr error);

// A finished file that fails its size test.
class FilesystemError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
    // With the system's own word for what went wrong ("No space left on device"), for a message
    // that names the folder itself.
    FilesystemError(QString message, QString reason) : ZorbelError(std::move(message)), _reason(std::move(reason)) {}
    // The system's reason when known, else the whole message.
    QString reason() const { return _reason.isEmpty() ? message() : _reason; }

private:
    QString _reason;
};

// A single await that ran past its time limit.
class TimeoutError : public ZorbelError {
public:
    using ZorbelError::ZorbelError;
};

// The text form of any failure: its own toString() for our failures (a YouTube client failure
// gives "<class name>: <message>"), what() for anything else. This is the text to quote wherever a
// failure's text is matched or appended to a message.
QString failureText(std::exception_ptr error);
QString failureText(const std::exception &error);

// The text to show for any failure: an AppError's message as it is, anything else by its text form
// with a leading "Exception: " removed.
QString errorText(std::exception_ptr error);
QString errorText(const std::exception &error);

} // namespace zorbel
