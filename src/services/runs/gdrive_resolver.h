#pragma once

// The Google Drive resolver: a Drive share link names a file id, not the file. The file-content
// endpoint answers with the file itself, with a confirmation page whose form leads to the file (large
// files that Drive cannot scan), or with a sign-in page (private files). The resolver turns the id
// into a plain download: URL, Cookie header, file name and, when a response states it, the size.
//
// It keeps no state but where Drive lives. The download provider calls it from its preview of a
// Drive link, and the direct run (direct_run.h) at the start of every run of a Drive task.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel {

class GDriveResolver {
public:
    // Where Drive links live and are resolved. The three link hosts are the hosts of the three
    // origins; tests point the origins at a local server.
    struct Sites {
        QString webOrigin = QStringLiteral("https://drive.google.com");                 // view pages
        QString docsOrigin = QStringLiteral("https://docs.google.com");                 // documents host
        QString contentOrigin = QStringLiteral("https://drive.usercontent.google.com"); // file content
        QString accountsHost = QStringLiteral("accounts.google.com");                   // sign-in service
    };
    static Sites sites;
    static constexpr std::chrono::milliseconds headersLimit{25000};
    static constexpr std::chrono::milliseconds probeLimit{20000};
    static const QByteArray userAgent;

    // A Drive file turned into a plain download.
    struct Resolved {
        QString url;                   // the file-content endpoint or the confirmation form's URL
        std::optional<QString> cookie; // the Cookie header to send with url
        QString filename;              // never empty
        std::optional<qint64> size;
    };

    // The file id of a link on one of the Drive hosts; nothing for any other link.
    static std::optional<QString> extractGoogleDriveId(const QString &url);
    // Nothing when the file cannot be reached; throws LoginRequiredError for a sign-in page and
    // passes transport failures and time limits on.
    static QCoro::Task<std::optional<Resolved>> resolveGDrive(QString fileId, std::optional<QString> cookie);

    static QString gdriveContentUrl(const QString &fileId);
    static QString gdriveViewUrl(const QString &fileId);
    static std::optional<QString> gdriveFormUrl(const QString &html, const QString &fileId);
    static std::optional<QString> gdriveNameFromHtml(const QString &html);
    // Throws DecodeError when the header's name holds a malformed percent escape.
    static QString gdriveFilename(const QString &contentDisposition, const QString &fileId);
    static bool looksLikeGdriveLogin(const QString &html);
    static bool isGenericName(const QString &name);
    // headers: lower-case names, repeated Set-Cookie lines joined with ",".
    static std::optional<QString> collectCookies(const QMap<QString, QString> &headers);
    static std::optional<QString> mergeCookies(const std::optional<QString> &first, const std::optional<QString> &second);
};

} // namespace zorbel
