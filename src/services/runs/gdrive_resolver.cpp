/*
 * Turns a Drive link into a file id, and the id into an address, cookie, name and optional size
 * for an ordinary download. resolveGDrive requests the content address and returns at once when
 * the answer is not HTML; otherwise it looks in the page for a download form, then probes the
 * form's address for size and name. The other methods are text helpers without network access,
 * which the coroutine feeds with headers and page text. Cookies are gathered along the way, a
 * later answer overriding an earlier one. The hosts come from the shared static sites, read anew
 * at each call.
 */
#include "services/runs/gdrive_resolver.h"

#include <algorithm>

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "core/async.h"
#include "core/http_client.h"
#include "core/http_page.h"
#include "core/percent_decode.h"
#include "l10n/strings.h"
#include "core/app_error.h"

namespace zorbel {

GDriveResolver::Sites GDriveResolver::sites;

const QByteArray GDriveResolver::userAgent =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Mobile Safari/537.36";

namespace {

// With this option, classes such as \s and \b follow Unicode, so a no-break space in a page also
// counts as a blank.
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kNoCase = QRegularExpression::CaseInsensitiveOption;

// A query component as HTML forms send it: unreserved characters of RFC 2396 stay, a blank becomes
// "+", everything else is percent-encoded as UTF-8.
QString encodeQueryComponent(const QString &text) {
    // The blank is left unencoded here so that the next step can turn it into "+". A literal "+"
    // has already become "%2B" by then, so the two stay distinct: "a b+c" gives "a+b%2Bc".
    QByteArray encoded = QUrl::toPercentEncoding(text, "!*'() ");
    encoded.replace(' ', '+');
    return QString::fromLatin1(encoded);
}

QString unescapeHtml(QString text) {
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    return text;
}

bool isWebUrl(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// A request of the resolution: the mobile browser's User-Agent and the cookie when there is one,
// answered within `limit` (a failure past it names `what`).
PageRequest driveRequest(const QString &url, const std::optional<QString> &cookie, std::chrono::milliseconds limit,
                         const QString &what) {
    PageRequest request{QByteArrayLiteral("GET"), url,
                        HeaderMap{{QStringLiteral("User-Agent"), QString::fromLatin1(GDriveResolver::userAgent)}}, {}, limit};
    if (cookie && !cookie->isEmpty()) request.headers.set(QStringLiteral("Cookie"), *cookie);
    request.limitName = what;
    return request;
}

} // namespace

std::optional<QString> GDriveResolver::extractGoogleDriveId(const QString &url) {
    const QUrl parsed(url);
    if (!parsed.isValid()) return std::nullopt;
    const QString host = parsed.host().toLower();
    if (host.isEmpty()) return std::nullopt;
    bool driveHost = false;
    // Only host names are compared, so scheme and port of the link play no part. Reading them from
    // the origins keeps this test in step with the addresses built below.
    for (const QString &origin : {sites.webOrigin, sites.docsOrigin, sites.contentOrigin})
        if (host == QUrl(origin).host().toLower()) driveHost = true;
    if (!driveHost) return std::nullopt;

    const QUrlQuery query(parsed);
    if (query.hasQueryItem(QStringLiteral("id"))) {
        // A repeated key: the last value counts. An empty one names no file.
        const QString id = query.allQueryItemValues(QStringLiteral("id"), QUrl::FullyDecoded).constLast();
        // An id in the query wins over one in the path; an empty one falls through to the path
        // search.
        if (!id.isEmpty()) return id;
    }
    // Takes the id after "/file/d/", "/d/" or "/drive/folders/", up to the first character outside
    // the class: "/file/d/1AbCdEfGhIjK/view" gives "1AbCdEfGhIjK". Fewer than ten such characters
    // are no match.
    static const QRegularExpression pathId(QStringLiteral("/(?:file/d|d|drive/folders)/([a-zA-Z0-9_-]{10,})"));
    const auto match = pathId.match(parsed.path(QUrl::FullyEncoded));
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

QString GDriveResolver::gdriveContentUrl(const QString &fileId) {
    return sites.contentOrigin + QStringLiteral("/download?id=") + encodeQueryComponent(fileId) +
           QStringLiteral("&export=download&authuser=0");
}

QString GDriveResolver::gdriveViewUrl(const QString &fileId) {
    // Percent-encoding also covers "/" and "?", so the id stays a single path segment.
    return sites.webOrigin + QStringLiteral("/file/d/") + QString::fromLatin1(QUrl::toPercentEncoding(fileId)) +
           QStringLiteral("/view");
}

// The first answer decides the outcome: a non-HTML answer is the file, a page with a usable form
// leads on to the probe, a sign-in page throws, and another page gives nothing. Only the probe's
// failures are swallowed; those of the first request and of reading its page reach the caller.
QCoro::Task<std::optional<GDriveResolver::Resolved>>
GDriveResolver::resolveGDrive(QString fileId, std::optional<QString> cookie) {
    // One client for the whole resolution, closed on every way out.
    auto client = std::make_shared<HttpClient>();
    // The destructor runs when the coroutine ends by co_return or by an exception, so no exit
    // needs its own close. Holding a shared_ptr keeps the client alive until then.
    struct Closer {
        std::shared_ptr<HttpClient> client;
        ~Closer() { client->close(); }
    } closer{client};

    const QString endpoint = gdriveContentUrl(fileId);
    auto sending = sendPage(*client, driveRequest(endpoint, cookie, headersLimit, QStringLiteral("Google Drive file request")));
    HttpResponse response = co_await std::move(sending);
    // Cookies set by this answer override the caller's of the same name, and the result goes with
    // the probe and the download.
    std::optional<QString> merged = mergeCookies(cookie, collectCookies(response.headers));

    // A substring test, because the header may carry a parameter, as in "text/html;
    // charset=utf-8".
    if (!response.header(QStringLiteral("content-type")).contains(QLatin1String("text/html"))) {
        // The file itself: its body is for the download, not for us.
        response.body->cancel();
        Resolved direct;
        direct.url = endpoint;
        direct.cookie = merged;
        direct.filename = gdriveFilename(response.header(QStringLiteral("content-disposition")), fileId);
        // A length of zero or none leaves the size unset, meaning unknown.
        if (response.contentLength && *response.contentLength > 0) direct.size = *response.contentLength;
        co_return direct;
    }

    const QString page = decodeUtf8Strict(co_await response.body->readAll());
    std::optional<QString> confirm = gdriveFormUrl(page, fileId);
    // The form comes from page content: only a web address is followed, and the cookie of the Drive
    // site goes only where the HTTP client's redirect rule would let it go.
    QUrl confirmUrl;
    if (confirm) {
        confirmUrl = QUrl(*confirm);
        // A relative action such as "/download" has no scheme or host, so it is dropped here and
        // the page is treated as one without a form.
        if (!isWebUrl(confirmUrl)) confirm.reset();
    }
    if (!confirm) {
        // Sign-in wording is looked for only once no usable form was found, so a confirmation page
        // that happens to contain such a phrase still resolves.
        if (looksLikeGdriveLogin(page))
            throw LoginRequiredError(S::loginNeededTitle() + QStringLiteral(" (Google Drive)"), gdriveViewUrl(fileId));
        co_return std::nullopt;
    }
    const bool sameSite = HttpClient::keepsCredentials(QUrl(endpoint), confirmUrl);
    // Clearing the cookie here affects both the probe and the returned result, so the later
    // download sends none to the other site either.
    if (!sameSite) merged.reset();

    const std::optional<QString> pageName = gdriveNameFromHtml(page);
    std::optional<qint64> size;
    std::optional<QString> headerName;
    try {
        PageRequest probe = driveRequest(confirmUrl.toString(QUrl::FullyEncoded), merged, probeLimit, QStringLiteral("Google Drive size probe"));
        // Two bytes are enough to learn the total without fetching the file: a partial answer
        // states it after the slash, so "bytes 0-1/52428800" gives 52428800.
        probe.headers.set(QStringLiteral("Range"), QStringLiteral("bytes=0-1"));
        auto probing = sendPage(*client, std::move(probe));
        HttpResponse answer = co_await std::move(probing);
        answer.body->cancel();
        // An HTML answer is another page, whose length, name and cookies say nothing about the
        // file.
        if (!answer.header(QStringLiteral("content-type")).contains(QLatin1String("text/html"))) {
            static const QRegularExpression total(QStringLiteral("/([0-9]+)"));
            const auto match = total.match(answer.header(QStringLiteral("content-range")));
            if (match.hasMatch()) {
                bool ok = false;
                const qint64 value = match.captured(1).toLongLong(&ok);
                // Caught by the handler below, so an oversized total leaves the size unknown and
                // does not fail the resolution.
                if (!ok) throw DecodeError("content-range total out of range");
                size = value;
            } else if (answer.contentLength && *answer.contentLength > 2) {
                size = *answer.contentLength;
            }
            // May throw on a malformed escape. The size is set before this step and so survives;
            // the name and this answer's cookies are then left out.
            headerName = gdriveFilename(answer.header(QStringLiteral("content-disposition")), fileId);
            if (sameSite) merged = mergeCookies(merged, collectCookies(answer.headers));
        }
    } catch (...) {
        // The probe only adds detail: the confirmation URL stands without it.
    }

    Resolved viaForm;
    viaForm.url = *confirm;
    viaForm.cookie = merged;
    viaForm.size = size;
    // The page's name comes first, then the probe's, then one made from the id. With an empty
    // header gdriveFilename goes straight to that last form, so the name is never empty.
    if (pageName && !isGenericName(*pageName))
        viaForm.filename = *pageName;
    else if (headerName)
        viaForm.filename = *headerName;
    else
        viaForm.filename = gdriveFilename(QString(), fileId);
    co_return viaForm;
}

std::optional<QString> GDriveResolver::gdriveFormUrl(const QString &html, const QString &fileId) {
    // The lazy body stops at the first closing tag, so inputs of a later form are not mixed in.
    // Only the first form with a quoted action is examined; if that action lacks "download", the
    // result is nothing.
    static const QRegularExpression formRe(
        QStringLiteral(R"re(<form[^>]*\baction\s*=\s*"([^"]+)"[^>]*>([\s\S]*?)</form>)re"), kNoCase | kUnicode);
    static const QRegularExpression inputRe(QStringLiteral(R"re(<input\b[^>]*>)re"), kNoCase | kUnicode);
    static const QRegularExpression nameRe(QStringLiteral(R"re(name\s*=\s*"([^"]+)")re"), kUnicode);
    static const QRegularExpression valueRe(QStringLiteral(R"re(value\s*=\s*"([^"]*)")re"), kUnicode);

    const auto form = formRe.match(html);
    if (!form.hasMatch()) return std::nullopt;
    QString action = form.captured(1);
    action.replace(QLatin1String("&amp;"), QLatin1String("&"));
    if (!action.contains(QLatin1String("download"))) return std::nullopt;

    QList<QPair<QString, QString>> params;
    // Sets a parameter in place: a repeated name keeps its first position and takes the last
    // value. The list, unlike a map, preserves the order of the form's inputs.
    auto put = [&params](const QString &name, const QString &value) {
        for (auto &param : params) {
            if (param.first == name) {
                param.second = value;
                return;
            }
        }
        params.append({name, value});
    };
    auto has = [&params](const QString &name) {
        for (const auto &param : params)
            if (param.first == name) return true;
        return false;
    };

    const QString inner = form.captured(2);
    for (auto it = inputRe.globalMatch(inner); it.hasNext();) {
        const QString tag = it.next().captured(0);
        const auto name = nameRe.match(tag);
        // An input without a name, such as a plain submit button, is not sent; one without a value
        // is sent as "name=".
        if (!name.hasMatch()) continue;
        const auto value = valueRe.match(tag);
        QString text = value.hasMatch() ? value.captured(1) : QString();
        text.replace(QLatin1String("&amp;"), QLatin1String("&"));
        put(name.captured(1), text);
    }
    // Defaults go in after the inputs, so values from the page win. Inputs id=abc and confirm=t
    // end up as "id=abc&confirm=t&export=download".
    if (!has(QStringLiteral("id"))) put(QStringLiteral("id"), fileId);
    if (!has(QStringLiteral("export"))) put(QStringLiteral("export"), QStringLiteral("download"));

    QStringList pairs;
    for (const auto &param : params)
        pairs.append(encodeQueryComponent(param.first) + QLatin1Char('=') + encodeQueryComponent(param.second));
    return action + QLatin1Char('?') + pairs.join(QLatin1Char('&'));
}

std::optional<QString> GDriveResolver::gdriveNameFromHtml(const QString &html) {
    static const QRegularExpression link(QStringLiteral(R"re(uc-name-size"><a[^>]*>([^<]+)</a>)re"), kUnicode);
    // The lazy group grows until the Drive suffix follows, so dashes inside the name survive: "a -
    // b.txt - Google Drive" gives "a - b.txt". This is used only when the link pattern finds
    // nothing.
    static const QRegularExpression title(
        QStringLiteral(u"<title>([^<]+?)\\s*[-\u2013]\\s*Google\\s+Drive</title>"), kUnicode);
    auto match = link.match(html);
    if (!match.hasMatch()) match = title.match(html);
    if (!match.hasMatch()) return std::nullopt;
    const QString name = unescapeHtml(match.captured(1)).trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}

QString GDriveResolver::gdriveFilename(const QString &contentDisposition, const QString &fileId) {
    // Accepts both filename= and filename*=, with or without quotes and the UTF-8'' prefix, and
    // takes whichever stands first. The value ends at a quote, semicolon or line break:
    // filename="Report%20final.pdf" gives "Report final.pdf".
    static const QRegularExpression param(
        QStringLiteral(R"re(filename[*]?\s*=\s*(?:UTF-8'')?["']?([^"';\r\n]+)["']?)re"), kNoCase | kUnicode);
    const auto match = param.match(contentDisposition);
    if (match.hasMatch()) {
        const QString decoded = percentDecodeStrict(match.captured(1).trimmed());
        if (!isGenericName(decoded)) return decoded;
    }
    if (!isGenericName(contentDisposition) && contentDisposition.contains(QLatin1Char('.'))) return contentDisposition;
    // Last resort, built from the first eight characters of the id: "1AbCdEfGhIjK" gives
    // "gdrive_1AbCdEfG".
    return QStringLiteral("gdrive_") + fileId.left(8);
}

bool GDriveResolver::looksLikeGdriveLogin(const QString &html) {
    // Page and markers are both in lower case, which makes the search case-insensitive; a new
    // marker must be written in lower case to match.
    const QString page = html.toLower();
    const QString markers[] = {
        sites.accountsHost.toLower() + QStringLiteral("/servicelogin"),
        QStringLiteral("/accounts/signin"),
        QStringLiteral("\"signinurl\""),
        QStringLiteral("you need access"),
        QStringLiteral("request access"),
        QStringLiteral("sign in to continue"),
    };
    for (const QString &marker : markers)
        if (page.contains(marker)) return true;
    return false;
}

bool GDriveResolver::isGenericName(const QString &name) {
    QString base = name.toLower();
    // The query is cut before the last slash is sought, so a slash inside the query cannot be
    // mistaken for a path separator. "/uc?next=/a.txt" is reduced to "uc" and counts as generic.
    const qsizetype question = base.indexOf(QLatin1Char('?'));
    if (question >= 0) base.truncate(question);
    base = base.mid(base.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
    return base.isEmpty() || base == QLatin1String("download") || base == QLatin1String("uc") ||
           base.startsWith(QLatin1String("download_"));
}

std::optional<QString> GDriveResolver::collectCookies(const QMap<QString, QString> &headers) {
    const QString header = headers.value(QStringLiteral("set-cookie"));
    if (header.isEmpty()) return std::nullopt;
    // Split only at commas that start a new "name=" (the commas of expiry dates do not).
    static const QRegularExpression boundary(QStringLiteral(",(?=[^ ;]+=)"));
    QStringList pairs;
    for (const QString &piece : header.split(boundary)) {
        // Keeps the pair and drops attributes such as Path. Without a semicolon indexOf gives -1,
        // for which left() returns the whole piece.
        const QString pair = piece.left(piece.indexOf(QLatin1Char(';'))).trimmed();
        // A pair with a control character is no cookie (and a line break would end the header).
        const bool plain = std::none_of(pair.cbegin(), pair.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
        if (plain && pair.contains(QLatin1Char('=')) && !pair.toLower().startsWith(QLatin1String("expires"))) pairs.append(pair);
    }
    if (pairs.isEmpty()) return std::nullopt;
    return pairs.join(QStringLiteral("; "));
}

std::optional<QString> GDriveResolver::mergeCookies(const std::optional<QString> &first,
                                                    const std::optional<QString> &second) {
    QList<QPair<QString, QString>> pairs;
    // The second text is read last so that its values win, while names keep their first position:
    // "a=1; b=2" with "b=3; c=4" gives "a=1; b=3; c=4".
    for (const auto *text : {&first, &second}) {
        if (!*text || (*text)->isEmpty()) continue;
        for (const QString &raw : (*text)->split(QLatin1Char(';'))) {
            const QString piece = raw.trimmed();
            const qsizetype eq = piece.indexOf(QLatin1Char('='));
            // Skips pieces without "=" and those with an empty name. Only the first "=" separates,
            // so a value may contain more of them.
            if (eq < 1) continue;
            const QString name = piece.left(eq).trimmed();
            const QString value = piece.mid(eq + 1).trimmed();
            bool replaced = false;
            for (auto &pair : pairs) {
                if (pair.first == name) {
                    pair.second = value;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) pairs.append({name, value});
        }
    }
    if (pairs.isEmpty()) return std::nullopt;
    QStringList out;
    for (const auto &pair : pairs) out.append(pair.first + QLatin1Char('=') + pair.second);
    return out.join(QStringLiteral("; "));
}

} // namespace zorbel
