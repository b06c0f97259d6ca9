// The settings sheet's links: what the desktop is asked to open, by language.

#include <gtest/gtest.h>

#include "app/links_qml.h"
#include "desktop/update_checker.h"
#include "l10n/strings.h"

namespace zorbel {
namespace {

// These tests share one LinksQml instance and global language and site settings, so the fixture
// gives each test a known start. While recording is on, open() notes accepted links, which
// opened() returns.
class LinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        UpdateChecker::setSiteRootForTesting(QStringLiteral("https://site.example/"));
        LinksQml::instance().setRecording(true);
        LinksQml::instance().clearOpened();
    }
    void TearDown() override {
        // The language is a global that outlives the test. The loop over languages ends on French,
        // which later tests would otherwise inherit.
        UpdateChecker::setSiteRootForTesting({});
        S::_lang = AppLang::en;
    }
};

TEST_F(LinksTest, LegalPagesFollowTheLanguage) {
    // English is the language without a path segment of its own: "terms" gives /ar/legal/terms for
    // Arabic but plain /legal/terms for English.
    const struct {
        AppLang lang;
        const char *terms;
        const char *site;
    } cases[] = {{AppLang::ar, "https://site.example/ar/legal/terms", "https://site.example/ar/"},
                 {AppLang::en, "https://site.example/legal/terms", "https://site.example/"},
                 {AppLang::fr, "https://site.example/fr/legal/terms", "https://site.example/fr/"}};
    for (const auto &c : cases) {
        S::_lang = c.lang;
        EXPECT_EQ(LinksQml::instance().legalUrl(QStringLiteral("terms")), QString::fromUtf8(c.terms));
        EXPECT_EQ(LinksQml::instance().siteUrl(), QString::fromUtf8(c.site));
    }
    // French is still selected here, yet the domain carries neither its path segment nor the
    // scheme.
    EXPECT_EQ(LinksQml::instance().siteDomain(), QStringLiteral("site.example"));
}

TEST_F(LinksTest, MailSubjectIsAQueryComponent) {
    // A space turns into "+", and the middle dot into its two UTF-8 bytes, %C2%B7.
    EXPECT_EQ(LinksQml::queryComponent(QStringLiteral("[Zorbel · Windows] ")),
              QStringLiteral("%5BZorbel+%C2%B7+Windows%5D+"));
    // A literal plus has to become %2B because "+" already stands for a space, and a bare "&" or
    // "=" would split the query.
    EXPECT_EQ(LinksQml::queryComponent(QStringLiteral("a&b=c+d")), QStringLiteral("a%26b%3Dc%2Bd"));
    EXPECT_TRUE(LinksQml::instance().emailUrl().endsWith(QStringLiteral("?subject=%5BZorbel+%C2%B7+Windows%5D+")));
    EXPECT_TRUE(LinksQml::instance().emailUrl().startsWith(QStringLiteral("mailto:")));
}

TEST_F(LinksTest, OnlyLinksTheDesktopCanOpenAreHandedOver) {
    const struct {
        const char *link;
        bool opens;
    } cases[] = {{"https://t.me/zorbel", true},
                 {"mailto:someone@example.org?subject=x", true},
                 {"http://plain.example/", false},
                 {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},
                 {"https://", false},
                 {"not a link", false},
                 {"", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(LinksQml::instance().open(QString::fromUtf8(c.link)), c.opens) << c.link;
    }
    // Refused links leave no entry, and the accepted two keep the order in which they were opened.
    EXPECT_EQ(LinksQml::instance().opened(),
              QStringList({QStringLiteral("https://t.me/zorbel"), QStringLiteral("mailto:someone@example.org?subject=x")}));
    for (const QString &link : {LinksQml::instance().whatsappUrl(), LinksQml::instance().telegramUrl(),
                                LinksQml::instance().emailUrl()})
        EXPECT_TRUE(LinksQml::canOpen(link)) << link.toStdString();
}

} // namespace
} // namespace zorbel
