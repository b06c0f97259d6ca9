#pragma once

// Root of the YouTube client's own exceptions. Each carries one message; its text form is the class
// name, ": " and the message.

#include <QString>
#include <QUrl>

#include "core/app_error.h"

namespace zorbel {

class YoutubeKavrelException : public ZorbelError {
public:
    explicit YoutubeKavrelException(QString message);
    ~YoutubeKavrelException() override = default;

    virtual QString className() const { return QStringLiteral("YoutubeKavrelException"); }
    // "<class name>: <message>"
    QString toString() const override { return className() + QStringLiteral(": ") + message(); }
};

// "<method> <url>" as an exception text quotes a request. The value of an API "key" query
// parameter is replaced by a mark so that it never reaches a log or a screen.
QString describeRequest(const QString &method, const QUrl &url);

// The generic description of a response object that the transient and rate-limit texts show; it
// names only the type, never the status, headers or body.
QString describeResponseObject();

} // namespace zorbel
