/*
 * Fetches a JSON manifest from the site and decides whether it announces a version newer than the
 * running one. check() drives this: _httpsGet() follows redirects by hand, fromManifest()
 * validates the fields, and _isNewer() compares the numbers that _parts() extracts. A result
 * carries the version, a page address adapted to the current language and, if its entry is usable,
 * a setup file. Failures and "nothing newer" both come back as an empty optional, so a caller
 * can't tell them apart.
 */
#include "desktop/update_checker.h"

#include <QDateTime>
#include <QUrlQuery>

#include "core/async.h"
#include "l10n/strings.h"

#ifndef ZORBEL_SITE_URL
#define ZORBEL_SITE_URL "https://zorbel.app"
#endif

namespace zorbel {

namespace {

constexpr std::chrono::milliseconds kCheckLimit{6000};
constexpr qint64 kManifestLimit = 1024 * 1024;

// Empty means no override is set; siteRoot() then looks further.
QString &siteRootOverride() {
    static QString root;
    return root;
}

QString &runningVersionOverride() {
    static QString version;
    return version;
}

// The path part put before a page's own path; English has none, so its pages sit directly under
// the root.
QString languagePart() {
    switch (S::_lang) {
    case AppLang::ar: return QStringLiteral("/ar");
    case AppLang::fr: return QStringLiteral("/fr");
    case AppLang::en: break;
    }
    return {};
}

// A key that is present must hold a text; absent gives none.
struct TextField {
    bool present = false;
    bool isText = false;
    QString value;
};

TextField textField(const Json &object, const char *key) {
    TextField field;
    const auto it = object.find(key);
    if (it == object.end()) return field;
    field.present = true;
    // Present but not a text: the caller sees present without isText and rejects the manifest,
    // while an absent key passes as an empty value.
    if (!it->is_string()) return field;
    field.isText = true;
    field.value = QString::fromStdString(it->get<std::string>());
    return field;
}

} // namespace

QString UpdateChecker::siteRoot() {
    // The build setting, unless the environment names another site (a mirror, or a test's own).
    QString root = siteRootOverride();
    // The first non-empty source wins: override, environment, build setting. Trailing slashes are
    // then cut, because callers append paths that begin with one.
    if (root.isEmpty()) root = qEnvironmentVariable("ZORBEL_SITE_URL");
    if (root.isEmpty()) root = QStringLiteral(ZORBEL_SITE_URL);
    while (root.endsWith(u'/')) root.chop(1);
    return root;
}

void UpdateChecker::setSiteRootForTesting(const QString &root) { siteRootOverride() = root; }

QString UpdateChecker::runningVersion() {
    return runningVersionOverride().isEmpty() ? QStringLiteral(ZORBEL_VERSION) : runningVersionOverride();
}

void UpdateChecker::setRunningVersionForTesting(const QString &version) { runningVersionOverride() = version; }

QString UpdateChecker::siteUrl() { return siteRoot() + languagePart() + u'/'; }

std::array<qint64, 3> UpdateChecker::_parts(const QString &version) {
    QString text = version;
    // Suffixes go before the split: "1.10.3-beta+7" is cut at the plus, then at the minus, leaving
    // "1.10.3" and {1, 10, 3}.
    for (QChar stop : {u'+', u'-'}) {
        const qsizetype at = text.indexOf(stop);
        if (at >= 0) text.truncate(at);
    }
    std::array<qint64, 3> parts{0, 0, 0};
    const QStringList pieces = text.split(u'.');
    for (qsizetype i = 0; i < pieces.size() && i < 3; ++i) {
        bool ok = false;
        const qint64 value = pieces[i].trimmed().toLongLong(&ok, 10);
        // A missing, negative or unreadable piece counts as 0, so "2.x" gives {2, 0, 0}.
        parts[size_t(i)] = ok && value >= 0 ? value : 0;
    }
    return parts;
}

// The first differing number decides, compared as a number: 1.10.0 is newer than 1.9.9, since 10 >
// 9. Equal triples are not newer, so 1.3.0-beta and 1.3.0 count as the same version.
bool UpdateChecker::_isNewer(const QString &candidate, const QString &running) {
    const auto a = _parts(candidate);
    const auto b = _parts(running);
    for (size_t i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return false;
}

QString UpdateChecker::_localizedUrl(const QString &url) {
    const QString language = languagePart();
    if (url.isEmpty()) return siteRoot() + language + QStringLiteral("/apps/zorbel/");
    const QString host = QUrl(siteRoot()).host();
    const QString marker = host + QStringLiteral("/apps/");
    // Only an address with /apps/ directly after the site's host is changed: in French,
    // host/apps/zorbel/ becomes host/fr/apps/zorbel/. One that already has a language part lacks
    // the marker and is returned untouched.
    const qsizetype at = url.indexOf(marker);
    if (language.isEmpty() || host.isEmpty() || at < 0) return url;
    return url.left(at) + host + language + QStringLiteral("/apps/") + url.mid(at + marker.size());
}

// A field of the wrong type where a text is expected voids the whole manifest, even if the version
// is newer. An incomplete setup entry only leaves the file out of the result.
std::optional<UpdateInfo> UpdateChecker::fromManifest(const Json &manifest, const QString &running) {
    if (!manifest.is_object()) return std::nullopt;
    const auto windows = manifest.find("windows");
    if (windows == manifest.end() || !windows->is_object()) return std::nullopt;
    const TextField latest = textField(*windows, "latest");
    if (latest.present && !latest.isText) return std::nullopt;
    const QString version = latest.value.trimmed();
    if (version.isEmpty()) return std::nullopt;
    const TextField page = textField(*windows, "url");
    if (page.present && !page.isText) return std::nullopt;

    std::optional<UpdateFile> setup;
    const auto files = windows->find("files");
    if (files != windows->end() && files->is_object()) {
        const auto entry = files->find("setup");
        if (entry != files->end() && entry->is_object()) {
            const TextField url = textField(*entry, "url");
            const TextField sha = textField(*entry, "sha256");
            if ((url.present && !url.isText) || (sha.present && !sha.isText)) return std::nullopt;
            const QString fileUrl = url.value.trimmed();
            const QString digest = sha.value.trimmed().toLower();
            qint64 size = 0;
            // is_number_integer() is true for unsigned values too, so both kinds are handled
            // inside: -5 becomes 0, and so does an unsigned value above INT64_MAX, which would not
            // fit qint64.
            if (const auto s = entry->find("size"); s != entry->end() && s->is_number_integer()) {
                // A stated size must fit a file; anything else counts as not stated.
                if (s->is_number_unsigned()) size = s->get<std::uint64_t>() <= std::uint64_t(INT64_MAX) ? qint64(s->get<std::uint64_t>()) : 0;
                else size = std::max<qint64>(s->get<std::int64_t>(), 0);
            }
            // A SHA-256 digest written in hex has 64 characters; with another length the update is
            // still reported, but without a file.
            if (!fileUrl.isEmpty() && digest.size() == 64) setup = UpdateFile{fileUrl, size, digest};
        }
    }
    if (!_isNewer(version, running)) return std::nullopt;
    return UpdateInfo{version, _localizedUrl(page.value.trimmed()), setup};
}

QCoro::Task<HttpResponse> UpdateChecker::_httpsGet(std::shared_ptr<HttpClient> client, QUrl url) {
    for (int hop = 0;; ++hop) {
        // Tested on each pass, so a redirect to plain http is refused before a request goes out to
        // it.
        if (url.scheme() != u"https") throw NetworkError(QStringLiteral("Update: only https is used"));
        HttpRequest request;
        request.url = url;
        // The client must not follow redirects itself, or the scheme test above would miss the
        // hops in between.
        request.maxRedirects = 0;
        auto sending = client->send(request);
        HttpResponse response = co_await std::move(sending);
        // A 3xx answer without a location is returned as it is; check() then treats it as a
        // failure because its status is not 200.
        const bool redirect = response.status >= 300 && response.status < 400 && !response.header(QStringLiteral("location")).isEmpty();
        if (!redirect) co_return response;
        // hop counts from 0, so five redirects are followed and a sixth one throws, after six
        // requests in all.
        if (hop >= 5) throw NetworkError(QStringLiteral("Update: too many redirects"));
        response.body->cancel();
        // Resolved against the current address, because a location may be relative.
        url = url.resolved(QUrl(response.header(QStringLiteral("location"))));
    }
}

QCoro::Task<std::optional<UpdateInfo>> UpdateChecker::check() {
    const QString running = runningVersion();
    auto client = std::make_shared<HttpClient>();
    try {
        QUrl url(siteRoot() + QStringLiteral("/latest.json"));
        QUrlQuery query;
        // The changing time makes each request's address different, so a cache does not answer
        // with an older manifest.
        query.addQueryItem(QStringLiteral("t"), QString::number(QDateTime::currentMSecsSinceEpoch()));
        url.setQuery(query);
        // Captures nothing and takes its arguments by value: the coroutine's frame owns them
        // across its awaits, whatever becomes of the lambda object.
        auto fetch = [](std::shared_ptr<HttpClient> c, QUrl u) -> QCoro::Task<std::optional<QByteArray>> {
            auto getting = _httpsGet(c, u);
            HttpResponse response = co_await std::move(getting);
            if (response.status != 200) {
                response.body->cancel();
                co_return std::nullopt;
            }
            auto reading = response.body->readAll(kManifestLimit);
            co_return co_await std::move(reading);
        };
        // One limit spans the whole fetch, redirects and body included, not each request.
        auto limited = withTimeout(fetch(client, url), kCheckLimit, QStringLiteral("update check"));
        const std::optional<QByteArray> body = co_await std::move(limited);
        client->close();
        if (!body) co_return std::nullopt;
        // Text that is not valid JSON makes parse() throw, which ends in the handler below as an
        // empty result.
        co_return fromManifest(json::parse(*body), running);
    } catch (const std::exception &) {
        client->close();
        co_return std::nullopt;
    }
}

} // namespace zorbel
