/*
 * Checks how addresses and page messages are sorted, and which address the in-app browser opens.
 * The first tests feed tables of plain strings to free functions that judge a URL by its path,
 * then to the handler that turns a JSON message from a page into a typed result or nothing. The
 * later tests call the shared InAppBrowser instance directly, covering typed text, start addresses
 * and the search for the engine's helper process. Most loops print the failing input, so a broken
 * row can be found without a debugger.
 */
#include "web/browser_page_scripts.h"

#include "providers/settings_store.h"
#include "web/in_app_browser.h"

#include <QUrl>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::browser;

namespace {

struct MediaCase {
    const char *text;
    bool media;
};

// The extension must end the path, in either letter case. So clip.mp4?x=1 counts because the query
// is cut off first, while get?f=clip.mp4 does not, its path being just /get. A trailing slash or a
// further extension, as in a.mp4.json, also rules an address out.
TEST(BrowserPageScripts, LooksLikeMediaTestsThePathOnly) {
    const MediaCase cases[] = {
        {"https://cdn.example/v/clip.mp4", true},
        {"https://cdn.example/v/clip.mp4?x=1", true},
        {"https://cdn.example/v/clip.MP4#t=3", true},
        {"https://cdn.example/v/clip.mp4/", false},
        {"https://cdn.example/get?f=clip.mp4", false},
        {"https://cdn.example/live/master.m3u8", true},
        {"https://cdn.example/live/seg12.ts", true},
        {"https://cdn.example/a.mpd", true},
        {"https://cdn.example/a.webm", true},
        {"https://cdn.example/a.mkv", true},
        {"https://cdn.example/a.mp3", true},
        {"https://cdn.example/a.m4a", true},
        {"https://cdn.example/a.png", false},
        {"https://cdn.example/a.mp4.json", false},
        // Not a URL: the whole text counts.
        {"not a url clip.mp4", true},
        {"", false},
    };
    for (const MediaCase &c : cases) EXPECT_EQ(_looksLikeMedia(QString::fromUtf8(c.text)), c.media) << c.text;
}

struct NavigationCase {
    const char *url;
    bool file;
};

// Only what follows the last dot of the last path segment decides: a.tar.7z passes through 7z, and
// the dot in the folder v.b does not give /v.b/page an extension.
TEST(BrowserPageScripts, FileNavigationsByTheLastExtensionOfThePath) {
    const NavigationCase cases[] = {
        {"https://s.example/files/a.zip", true},
        {"https://s.example/files/A.ZIP", true},
        {"https://s.example/files/a.zip/", false},
        {"https://s.example/get?f=a.zip", false},
        {"https://s.example/docs/report.PDF", true},
        {"https://s.example/a.tar.7z", true},
        {"https://s.example/a.torrent?x=1", true},
        {"https://s.example/v.b/page", false},
        {"https://s.example/notes.txt", false},
        {"https://s.example/", false},
        {"", false},
    };
    for (const NavigationCase &c : cases) EXPECT_EQ(isFileNavigation(QString::fromUtf8(c.url)), c.file) << c.url;
}

TEST(BrowserPageScripts, TheTwentyTwoExtensionsAndTheClickScriptsSet) {
    // The count and the script text below are separate expectations, so adding an extension means
    // changing both. The text is compared literally, which also fixes the order, the quotes and
    // the absence of spaces.
    ASSERT_EQ(kDownloadableExtensions.size(), 22u);
    const QString script = _downloadClickJs();
    EXPECT_TRUE(script.contains(QStringLiteral(
        "new Set(['zip','rar','7z','exe','msi','iso','apk','pdf','mp4','mkv','webm','mp3','m4a','flac','doc','docx',"
        "'xls','xlsx','ppt','pptx','epub','torrent'])")));
    // Both temporaries live until the end of the statement, so equal data pointers mean the two
    // strings share one buffer; a script rebuilt on each call would have two.
    EXPECT_EQ(_downloadClickJs().constData(), _downloadClickJs().constData()) << "built once";
}

// When any is false the loop stops before it compares the other expectations, so their values in
// those rows have no effect.
struct MessageCase {
    const char *json;
    bool any;
    bool download;
    const char *url;
    const char *name; // nullptr: none
};

// A flag must be the JSON value true, not the string "true", and the address must be a web one. A
// sniffed address must also look like media, which is why v.mp4/ is dropped. A bad name is milder:
// an empty string or the number 7 leaves the message accepted without a name.
TEST(BrowserPageScripts, TheHandlerTakesOnlyWellFormedWebMessages) {
    const MessageCase cases[] = {
        {R"({"__zorbelDownload":true,"url":"https://s.example/a.pdf","name":""})", true, true, "https://s.example/a.pdf", nullptr},
        {R"({"__zorbelDownload":true,"url":"https://s.example/n","name":"notes.txt"})", true, true, "https://s.example/n", "notes.txt"},
        {R"({"__zorbelDownload":true,"url":"https://s.example/n","name":7})", true, true, "https://s.example/n", nullptr},
        {R"({"__zorbelDownload":true,"url":""})", false, false, "", nullptr},
        {R"({"__zorbelDownload":true,"url":42})", false, false, "", nullptr},
        {R"({"__zorbelDownload":"true","url":"https://s.example/a.zip"})", false, false, "", nullptr},
        {R"({"__zorbelDownload":true,"url":"file:///etc/passwd"})", false, false, "", nullptr},
        {R"js({"__zorbelDownload":true,"url":"javascript:alert(1)"})js", false, false, "", nullptr},
        {R"({"__zorbelSniff":true,"url":"https://s.example/v.mp4?x=1"})", true, false, "https://s.example/v.mp4?x=1", nullptr},
        {R"({"__zorbelSniff":true,"url":"https://s.example/v.mp4/"})", false, false, "", nullptr},
        {R"({"__zorbelSniff":true,"url":"blob:https://s.example/v.mp4"})", false, false, "", nullptr},
        {R"({"__zorbelSniff":true})", false, false, "", nullptr},
        {R"(["__zorbelDownload",true])", false, false, "", nullptr},
        {R"("just text")", false, false, "", nullptr},
        {R"({"url":"https://s.example/a.zip"})", false, false, "", nullptr},
        {"{not json", false, false, "", nullptr},
    };
    for (const MessageCase &c : cases) {
        const auto m = handleMessage(QString::fromUtf8(c.json));
        // A mismatch here ends the whole test, which keeps the lines below from reading an empty
        // result.
        ASSERT_EQ(m.has_value(), c.any) << c.json;
        if (!m) continue;
        EXPECT_EQ(m->kind == BrowserMessage::Kind::download, c.download) << c.json;
        EXPECT_EQ(m->url, QString::fromUtf8(c.url)) << c.json;
        EXPECT_EQ(m->name.has_value(), c.name != nullptr) << c.json;
        if (c.name) {
            EXPECT_EQ(*m->name, QString::fromUtf8(c.name));
        }
    }
    // The address is well formed and ends in .mp4, so length alone can cause the refusal: the
    // filler already has kMaxMessageBytes letters, and the JSON around it takes the text over the
    // bound.
    const QString huge = QStringLiteral(R"({"__zorbelSniff":true,"url":"https://s.example/%1.mp4"})")
                             .arg(QString(int(kMaxMessageBytes), u'a'));
    EXPECT_FALSE(handleMessage(huge)) << "a message over the bound is dropped";
}

struct GoCase {
    const char *typed;
    const char *loads;
};

// Text is trimmed first, and blank text loads nothing. A space inside turns even example.com/a b
// into a search, and so does a word without a dot. Reserved characters are percent-encoded, so
// a&b=c? stays a single q value.
TEST(InAppBrowser, GoAddsHttpsOrSearches) {
    const GoCase cases[] = {
        {"  ", ""},
        {"http://a.example/x", "http://a.example/x"},
        {"https://a.example/x", "https://a.example/x"},
        {" example.com ", "https://example.com"},
        {"example.com/a b", "https://search.brave.com/search?q=example.com%2Fa%20b"},
        {"two words", "https://search.brave.com/search?q=two%20words"},
        {"word", "https://search.brave.com/search?q=word"},
        {"a&b=c?", "https://search.brave.com/search?q=a%26b%3Dc%3F"},
    };
    for (const GoCase &c : cases) EXPECT_EQ(InAppBrowser::instance().goTarget(QString::fromUtf8(c.typed)), QString::fromUtf8(c.loads)) << c.typed;
    // The search page belongs to the engine of the default home page.
    EXPECT_EQ(QUrl(InAppBrowser::instance().goTarget(QStringLiteral("x"))).host(), QUrl(SettingsStore::defaultBrowserHomepage()).host());
}

TEST(InAppBrowser, OnlyAWebStartUrlCountsAsGiven) {
    InAppBrowser &b = InAppBrowser::instance();
    const QString home = QStringLiteral("https://home.example/");
    EXPECT_EQ(b.startUrl(QStringLiteral("https://s.example/sign-in"), home, false), QStringLiteral("https://s.example/sign-in"));
    for (const char *refused : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "ftp://s.example/a", "", "https://"}) {
        EXPECT_FALSE(b.hasExplicitUrl(QString::fromUtf8(refused))) << refused;
        EXPECT_EQ(b.startUrl(QString::fromUtf8(refused), home, false), home) << refused;
    }
}

TEST(InAppBrowser, TheEngineHelperIsLookedForWhereQtPutsIt) {
    // The variable belongs to the whole process, so it is removed before the second check, which
    // expects the path found without it. EXPECT rather than ASSERT lets that removal run even if
    // the first check fails.
    qputenv("QTWEBENGINEPROCESS_PATH", "/nonexistent/QtWebEngineProcess");
    EXPECT_TRUE(InAppBrowser::instance().engineMissing());
    qunsetenv("QTWEBENGINEPROCESS_PATH");
    EXPECT_TRUE(InAppBrowser::helperProcessPath().endsWith(QStringLiteral("/QtWebEngineProcess")));
}

} // namespace
