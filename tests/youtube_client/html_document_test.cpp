/*
 * Parses one small page and checks the HTML reader both ways: finding elements by selector, and
 * writing the tree back out as HTML. Each test parses the shared page afresh, so neither depends
 * on the other. The checks quote pieces of the page exactly, so an edit to it may need one here
 * too.
 */
#include <gtest/gtest.h>

#include "youtube_client/common/errors.h"
#include "youtube_client/common/html_document.h"

using namespace zorbel;

namespace {

const char *kPage = R"(<!DOCTYPE html>
<html><head>
<meta itemprop="uploadDate" content="2024-01-02">
<meta property="og:url" content="https://x.test/?a=1&amp;b=2">
</head><BODY>
<div id="player" class="big  main"><span class="like-button-renderer-like-button">1 like</span></div>
<p id="text">a &lt; b &amp; c</p>
<script>if (a < b && c > d) { ytcfg.set({"k": "<v>"}); }</script>
<script></script>
</BODY></html>)";

TEST(HtmlDocument, SelectorsFindTheFirstMatchInDocumentOrder) {
    const auto doc = HtmlDocument::parse(QString::fromUtf8(kPage));
    struct Case {
        const char *selector;
        const char *expectedId; // "" when the match has no id, null when nothing matches
    };
    // Tag names match in either case ("DIV" finds the div), but ids and attribute values match
    // exactly. A class must match as a whole word, so ".bi" misses "big".
    const Case cases[] = {
        {"#player", "player"},
        {"DIV#player.main", "player"},
        {".big.main", "player"},
        {"#player .like-button-renderer-like-button", ""},
        {"body span", ""},
        {"head span", nullptr},
        {"meta[property=\"og:url\"]", ""},
        {"meta[itemprop=uploadDate]", ""},
        {"meta[itemprop='uploadDate']", ""},
        {"meta[itemprop=uploaddate]", nullptr},
        {"meta[content]", ""},
        {".bi", nullptr},
        {"#Player", nullptr},
    };
    for (const Case &c : cases) {
        const HtmlElement e = doc->querySelector(QString::fromLatin1(c.selector));
        // Null is handled apart because fromLatin1 would make it a null QString, which compares
        // equal to "".
        if (!c.expectedId) {
            EXPECT_TRUE(e.isNull()) << c.selector;
        } else {
            ASSERT_FALSE(e.isNull()) << c.selector;
            EXPECT_EQ(e.attribute("id").value_or(""), QString::fromLatin1(c.expectedId)) << c.selector;
        }
    }
    EXPECT_EQ(doc->querySelector("meta[property=\"og:url\"]").attribute("content"), "https://x.test/?a=1&b=2");
    EXPECT_EQ(doc->querySelectorAll("script").size(), 2u);
    EXPECT_EQ(doc->querySelector(".like-button-renderer-like-button").text(), "1 like");
    EXPECT_FALSE(doc->querySelector("#player", doc->body()).isNull());
    // The child combinator is rejected with an exception, not treated as a selector without
    // matches.
    EXPECT_THROW(doc->querySelector("div > p"), ArgumentError);
}

TEST(HtmlDocument, SerializedHtmlKeepsScriptsAndEscapesText) {
    const auto doc = HtmlDocument::parse(QString::fromUtf8(kPage));
    const QString html = doc->outerHtml();
    // The line break after the doctype is gone, since HTML parsing drops whitespace there.
    EXPECT_TRUE(html.startsWith("<!DOCTYPE html><html><head>"));
    // Script text is written back raw: entities are not decoded inside a script, so escaping would
    // change its code.
    EXPECT_TRUE(html.contains(R"(<script>if (a < b && c > d) { ytcfg.set({"k": "<v>"}); }</script>)"));
    EXPECT_TRUE(html.contains(R"(<p id="text">a &lt; b &amp; c</p>)"));
    EXPECT_TRUE(html.contains(R"(<meta property="og:url" content="https://x.test/?a=1&amp;b=2">)"));
    EXPECT_EQ(doc->querySelectorAll("script")[0].text(), R"(if (a < b && c > d) { ytcfg.set({"k": "<v>"}); })");
    EXPECT_EQ(doc->querySelector("#text").text(), "a < b & c");
}

} // namespace
