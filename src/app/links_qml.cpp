/*
 * Builds the contact, site and legal addresses from build macros and UpdateChecker, and opens
 * links. The address getters keep no state. open() asks canOpen() first, then either records the
 * link or passes it to QDesktopServices, as _recording decides.
 */
#include "app/links_qml.h"

#include <QDesktopServices>
#include <QUrl>

#include "desktop/update_checker.h"
#include "l10n/strings.h"

// The maker's contact values are settings of the build (src/CMakeLists.txt).
#if !defined(ZORBEL_MESSENGER_HANDLE) || !defined(ZORBEL_MESSENGER_PHONE) || !defined(ZORBEL_SUPPORT_EMAIL) || \
    !defined(ZORBEL_WINDOWS_SUPPORT_EMAIL)
#error "the contact settings of the build are missing"
#endif

namespace zorbel {

LinksQml &LinksQml::instance() {
    static LinksQml links;
    return links;
}

QString LinksQml::siteDomain() const { return QUrl(UpdateChecker::siteRoot()).host(); }
QString LinksQml::messengerHandle() const { return QStringLiteral(ZORBEL_MESSENGER_HANDLE); }
QString LinksQml::supportEmail() const { return QStringLiteral(ZORBEL_SUPPORT_EMAIL); }

QString LinksQml::whatsappUrl() const { return QStringLiteral("https://wa.me/" ZORBEL_MESSENGER_PHONE); }

QString LinksQml::telegramUrl() const {
    QString handle = messengerHandle();
    if (handle.startsWith(QLatin1Char('@'))) handle.remove(0, 1);
    return QStringLiteral("https://t.me/") + handle;
}

QString LinksQml::emailUrl() const {
    return QStringLiteral("mailto:" ZORBEL_WINDOWS_SUPPORT_EMAIL "?subject=") +
           queryComponent(QStringLiteral("[Zorbel · Windows] "));
}

QString LinksQml::siteUrl() const { return UpdateChecker::siteUrl(); }

QString LinksQml::legalUrl(const QString &page) const {
    // Languages other than Arabic and French get no path prefix: "terms" ends in "/fr/legal/terms"
    // for French, in "/legal/terms" for English.
    const QString part = S::_lang == AppLang::ar   ? QStringLiteral("/ar")
                         : S::_lang == AppLang::fr ? QStringLiteral("/fr")
                                                   : QString();
    return UpdateChecker::siteRoot() + part + QStringLiteral("/legal/") + page;
}

bool LinksQml::canOpen(const QString &link) {
    // StrictMode makes a malformed link invalid instead of repairing it.
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return !url.host().isEmpty();
    // A mailto address has no host, its recipient is the path, so "mailto:?subject=x" is refused.
    return scheme == QLatin1String("mailto") && !url.path().isEmpty();
}

bool LinksQml::open(const QString &link) {
    if (!canOpen(link)) return false;
    // Recording comes after the check, so a refused link is never recorded.
    if (_recording) {
        _opened.append(link);
        return true;
    }
    return QDesktopServices::openUrl(QUrl(link));
}

QString LinksQml::queryComponent(const QString &text) {
    QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(text));
    // A plus sign in the text is already "%2B" here, so each "+" left stands for a blank: "a+b c"
    // becomes "a%2Bb+c".
    encoded.replace(QLatin1String("%20"), QLatin1String("+"));
    return encoded;
}

} // namespace zorbel
