// The Google Drive resolver's pages and headers: the view page, the virus-scan confirmation form,
// the sign-in page test, and the Content-Disposition and Set-Cookie headers of the content host.

#include "services/runs/gdrive_resolver.h"

#include <QMap>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using zorbel::GDriveResolver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QString id = QStringLiteral("1AbCdEfGhIjKlMnOpQrStUvWxYz012345");
    switch (data[0] % 4) {
    case 0: {
        // The page. (Names are made safe where a file is named: here they only must not be empty.)
        if (const auto form = GDriveResolver::gdriveFormUrl(text, id)) {
            if (!form->contains(QLatin1String("id="))) std::abort();
        }
        if (const auto name = GDriveResolver::gdriveNameFromHtml(text)) {
            if (name->isEmpty()) std::abort();
        }
        (void)GDriveResolver::looksLikeGdriveLogin(text);
        break;
    }
    case 1: {
        try {
            const QString name = GDriveResolver::gdriveFilename(text, id);
            if (name.isEmpty()) std::abort();
            (void)GDriveResolver::isGenericName(name);
        } catch (const std::exception &) {
        }
        break;
    }
    case 2: {
        // Set-Cookie lines joined with ",", then merged with a cookie of the link.
        QMap<QString, QString> headers;
        headers.insert(QStringLiteral("set-cookie"), text);
        const auto cookies = GDriveResolver::collectCookies(headers);
        if (cookies && (cookies->contains(u'\r') || cookies->contains(u'\n'))) std::abort();
        (void)GDriveResolver::mergeCookies(cookies, QStringLiteral("a=1; b=2"));
        break;
    }
    default:
        if (const auto found = GDriveResolver::extractGoogleDriveId(text)) {
            if (found->isEmpty()) std::abort();
            (void)GDriveResolver::gdriveContentUrl(*found);
            (void)GDriveResolver::gdriveViewUrl(*found);
        }
        break;
    }
    return 0;
}
