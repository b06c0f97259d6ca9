// The readers of the YouTube client under hostile input: deep nesting, inputs that made work or
// memory grow with the square of their size, numbers that overflow and counts that amplify. Each
// case runs on a thread with a 1 MiB stack (the readers are pure code; no Qt object lives there)
// and must end with its result or a clean failure, with the process's peak memory staying low.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <exception>

#include <gumbo.h>
#include <functional>

#include "youtube_client/common/errors.h"
#include "youtube_client/common/html_document.h"
#include "youtube_client/common/parsed_json.h"
#include "youtube_client/common/xml_element.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/reverse_engineering/dash_manifest.h"
#include "youtube_client/reverse_engineering/hls_manifest.h"
#include "youtube_client/reverse_engineering/pages/watch_page.h"
#include "youtube_client/reverse_engineering/player/player_response.h"

using namespace zorbel;

namespace {

// Runs fn on a thread with a 1 MiB stack; its failure, if any, is rethrown here.
void onSmallStack(const std::function<void()> &fn) {
    struct Job {
        const std::function<void()> *fn;
        std::exception_ptr failure;
    } job{&fn, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attr,
        [](void *p) -> void * {
            auto *j = static_cast<Job *>(p);
            try {
                (*j->fn)();
            } catch (...) {
                j->failure = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (created != 0) throw std::runtime_error("no thread");
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
}

long peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The peak memory of the process may grow by at most this much in one case.
constexpr long kMemoryBoundMiB = 256;

QString repeat(const QString &unit, int times) {
    QString out;
    out.reserve(unit.size() * times);
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

template <typename E>
QString failureOf(const std::function<void()> &fn) {
    try {
        onSmallStack(fn);
    } catch (const E &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("another failure: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

// ---- HTML -------------------------------------------------------------------------------------

TEST(HostileHtml, NestingAndTagsPastTheCapsFailBeforeParsing) {
    // Gumbo's work grows with tags times depth: 80,000 nested <div> would hold it for half a minute.
    const long before = peakRssMiB();
    for (const char *tag : {"<div>", "<b>", "<svg><g>", "<span class=a>"}) {
        const QString page = QStringLiteral("<html><body>") + repeat(QString::fromLatin1(tag), 80000);
        EXPECT_EQ(failureOf<FormatException>([&] { HtmlDocument::parse(page); }), "HTML nested deeper than 512 levels") << tag;
    }
    const QString flat = repeat(QStringLiteral("<br>"), int(HtmlDocument::kMaxTags) + 1);
    EXPECT_EQ(failureOf<FormatException>([&] { HtmlDocument::parse(flat); }), "HTML page with more than 100000 tags");
    EXPECT_LT(peakRssMiB() - before, kMemoryBoundMiB);
    // What does not nest is not counted: void and self-closing svg elements, elements that close
    // themselves, end tags that close several, and tags inside scripts and comments.
    const QString loose = QStringLiteral("<html><body>") + repeat(QStringLiteral("<p>a<li>b<img><svg><path/></svg><div><span></div>"), 2000) +
                          QStringLiteral("<script>") + repeat(QStringLiteral("<div>"), 2000) + QStringLiteral("</script><!--") +
                          repeat(QStringLiteral("<div>"), 2000) + QStringLiteral("-->");
    onSmallStack([&] { EXPECT_EQ(HtmlDocument::parse(loose)->querySelectorAll(QStringLiteral("path")).size(), 2000u); });
}

// One tag of `count` attributes: named "a" and a number from `first` on, or all "a" when `first`
// is negative (gumbo still compares every repeated one).
QString tagWith(const QString &open, int count, int first = 0) {
    QString out = open;
    out.reserve(open.size() + count * 9 + 1);
    for (int i = 0; i < count; ++i) out += first < 0 ? QStringLiteral(" a") : QStringLiteral(" a%1=1").arg(first + i);
    return out + QLatin1Char('>');
}

TEST(HostileHtml, AttributeFloodsFailBeforeParsing) {
    // Gumbo compares each attribute of a tag with those before it: 200,000 on one element held it
    // for minutes. A later <html> or <body> tag adds its attributes to the one element, so theirs
    // add up; and many tags just under the cap are bounded by the page's count.
    const QString body = QStringLiteral("<html><body>");
    QString htmlTags, fullTags;
    for (int t = 0; t < 700; ++t) htmlTags += tagWith(QStringLiteral("<html"), 256, t * 256);  // 179,200 in all
    for (int t = 0; t < 800; ++t) fullTags += tagWith(QStringLiteral("<p"), 256) + QStringLiteral("x");  // 204,800 in all
    struct Case {
        const char *what;
        QString page;
        const char *failure;
    };
    const char *perTag = "HTML element with more than 256 attributes";
    const Case cases[] = {
        {"200,000 repeated", body + tagWith(QStringLiteral("<div"), 200000, -1), perTag},
        {"200,000 distinct", body + tagWith(QStringLiteral("<div"), 200000), perTag},
        {"on an end tag", body + tagWith(QStringLiteral("<div></div"), 200000, -1), perTag},
        {"split by slashes", body + QStringLiteral("<div") + repeat(QStringLiteral("/a"), 200000) + QStringLiteral(">"), perTag},
        {"one over the cap", body + tagWith(QStringLiteral("<div"), 257), perTag},
        {"700 <html> tags", htmlTags, perTag},
        {"800 tags at the cap", body + fullTags, "HTML page with more than 200000 attributes"},
    };
    const long before = peakRssMiB();
    for (const Case &c : cases) EXPECT_EQ(failureOf<FormatException>([&] { HtmlDocument::parse(c.page); }), c.failure) << c.what;
    EXPECT_LT(peakRssMiB() - before, kMemoryBoundMiB);

    // At the cap every attribute is read; tags inside a script and comments count nothing.
    const QString atCap = body + tagWith(QStringLiteral("<div id=x"), 255) + QStringLiteral("</div><script>") +
                          tagWith(QStringLiteral("<div"), 100000, -1) + QStringLiteral("</script><!--") + tagWith(QStringLiteral("<i"), 100000, -1) +
                          QStringLiteral("-->");
    onSmallStack([&] {
        const auto doc = HtmlDocument::parse(atCap);
        const HtmlElement div = doc->querySelector(QStringLiteral("#x"));
        ASSERT_TRUE(div);
        EXPECT_EQ(div.attribute(QStringLiteral("a254")), "1");
        EXPECT_EQ(doc->querySelectorAll(QStringLiteral("div")).size(), 1u);
    });
}

// Tables under the cap: each <table><tr><td> counts once but builds four levels.
QString deepTables(int levels) { return repeat(QStringLiteral("<table><tr><td>"), levels); }

TEST(HostileHtml, DeepTreesAreWalkedSerializedAndFreedWithoutTheStack) {
    const int levels = HtmlDocument::kMaxDepth - 2;
    const QString page = QStringLiteral("<html><body>") + deepTables(levels) + QStringLiteral("<p id=\"player\" class=\"a  b\">x<i>y</i></p>");
    const long before = peakRssMiB();
    onSmallStack([&] {
        const auto doc = HtmlDocument::parse(page);
        const HtmlElement player = doc->querySelector(QStringLiteral("#player"), doc->body());
        ASSERT_TRUE(player);
        int depth = 0;
        for (const GumboNode *n = player.node(); n; n = n->parent) ++depth;
        EXPECT_GT(depth, 4 * levels); // table, tbody, tr and td per level
        EXPECT_EQ(player.text(), "xy");
        EXPECT_EQ(doc->querySelector(QStringLiteral(".b")).node(), player.node());
        EXPECT_EQ(doc->querySelectorAll(QStringLiteral("td")).size(), std::size_t(levels));
        const QString html = doc->outerHtml();
        EXPECT_EQ(html.count(QStringLiteral("<td>")), levels);
        EXPECT_EQ(html.count(QStringLiteral("</td>")), levels);
        EXPECT_TRUE(html.contains(QStringLiteral("<p id=\"player\" class=\"a  b\">x<i>y</i></p>")));
        EXPECT_EQ(doc->body().text(), "xy");
    });
    EXPECT_LT(peakRssMiB() - before, kMemoryBoundMiB);
}

TEST(HostileHtml, ParseErrorsAreNotRecorded) {
    // 50,000 stray end tags deep in a tree: each is a parse error, and recording one copies the
    // 2,000 open elements.
    const QString page = QStringLiteral("<html><body>") + deepTables(500) + repeat(QStringLiteral("</x>"), 50000);
    const long before = peakRssMiB();
    onSmallStack([&] {
        const auto doc = HtmlDocument::parse(page);
        EXPECT_EQ(doc->querySelectorAll(QStringLiteral("table")).size(), 500u);
    });
    EXPECT_LT(peakRssMiB() - before, kMemoryBoundMiB);
}

TEST(HostileHtml, ManyConfigCallsOnOneLineAreSearchedInOnePass) {
    // 100,000 calls that never close, on one 1.1 MB line: the pattern engine would scan to the end
    // of the line from each of them.
    const QString page = QStringLiteral("<html><body><div id=player></div><script>") + repeat(QStringLiteral("ytcfg.set({"), 100000) +
                         QStringLiteral("</script></body></html>");
    const std::shared_ptr<WatchPage> watch = WatchPage::parse(page, {});
    EXPECT_EQ(failureOf<MissingValueError>([&] { watch->ytCfg(); }), "The watch page has no player configuration");
    const QString closed = repeat(QStringLiteral("ytcfg.set({"), 100000) + QStringLiteral("\"a\": 1});");
    // From the first call's "{" to the one "}" that is closed.
    EXPECT_EQ(WatchPage::ytCfgText(closed), closed.mid(10, closed.size() - 12));
}

// ---- JSON -------------------------------------------------------------------------------------

QString deepArray(int depth) { return repeat(QStringLiteral("["), depth) + repeat(QStringLiteral("]"), depth); }

TEST(HostileJson, NestingPastTheCapFailsCleanly) {
    const QString deep = deepArray(20000);
    const QString answer = QStringLiteral(R"({"streamingData": {"formats": [{"itag": 18, "x": %1}]}})").arg(deep);
    EXPECT_TRUE(failureOf<FormatException>([&] { PlayerResponse::parse(answer); }).contains("nested deeper than 512"));

    // The same inside a watch page: its scripts give no player response and no initial data.
    WatchPage::Cookies cookies;
    const QString page = QStringLiteral("<html><body><div id=player></div><script>var ytInitialPlayerResponse = {\"a\": %1};</script>"
                                        "<script>var ytInitialData = {\"b\": %1};</script></body></html>")
                             .arg(deep);
    const std::shared_ptr<WatchPage> watch = WatchPage::parse(page, cookies);
    EXPECT_TRUE(failureOf<FormatException>([&] { watch->playerResponse(); }).contains("nested deeper"));
    EXPECT_TRUE(failureOf<FormatException>([&] { watch->initialData(); }).contains("nested deeper"));
}

TEST(HostileJson, NestingBelowTheCapIsReadAndSharedNotCopied) {
    const QString answer = QStringLiteral(R"({"streamingData": {"formats": [{"itag": 18, "url": "https://m.test/18", "x": %1}]}})")
                               .arg(deepArray(kMaxParsedJsonDepth - 4));
    onSmallStack([&] {
        const PlayerResponse response = PlayerResponse::parse(answer);
        ASSERT_EQ(response.muxedStreams().size(), 1u);
        EXPECT_EQ(response.muxedStreams()[0]->tag(), 18);
        EXPECT_EQ(response.muxedStreams()[0]->url(), "https://m.test/18");
        // The provider reads the format inside the decoded answer.
        EXPECT_EQ(response.streams().size(), 1u);
    });
}

TEST(HostileJson, ManyKeysAreHashedAndCapped) {
    auto objectWith = [](std::size_t keys) {
        QString out = QStringLiteral("{");
        out.reserve(qsizetype(keys) * 14);
        for (std::size_t i = 0; i < keys; ++i) out += QStringLiteral("\"k%1\":%1,").arg(i);
        out += QStringLiteral("\"playabilityStatus\":{\"status\":\"OK\"}}");
        return out;
    };
    onSmallStack([&] {
        const PlayerResponse response = PlayerResponse::parse(objectWith(kMaxParsedJsonKeys - 1));
        EXPECT_EQ(response.root().size(), kMaxParsedJsonKeys);
        EXPECT_TRUE(response.isVideoPlayable());
        EXPECT_EQ(response.root().at("k4711"), 4711);
    });
    EXPECT_TRUE(failureOf<FormatException>([&] { PlayerResponse::parse(objectWith(kMaxParsedJsonKeys)); }).contains("more than 100000 keys"));
    // A key given twice counts once; the later value stays.
    const auto twice = tryParseOutsideJson(QByteArrayView(R"({"a": 1, "b": 2, "a": 3})"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), 2u);
    EXPECT_EQ(twice->at("a"), 3);
}

// ---- XML and DASH -----------------------------------------------------------------------------

TEST(HostileXml, NestingPastTheCapFailsCleanly) {
    const QString deep = QStringLiteral("<MPD>") + repeat(QStringLiteral("<a>"), 15000) + repeat(QStringLiteral("</a>"), 15000) + QStringLiteral("</MPD>");
    EXPECT_TRUE(failureOf<FormatException>([&] { DashManifest::parse(deep); }).contains("nested deeper than 64"));
    // 320 KB of text chunks, each in one more open element: the text is not copied into ancestors.
    const QString texty = QStringLiteral("<MPD>") + repeat(QStringLiteral("<a>t&amp;"), 32000) + QStringLiteral("</MPD>");
    const long before = peakRssMiB();
    EXPECT_TRUE(failureOf<FormatException>([&] { DashManifest::parse(texty); }).contains("nested deeper"));
    EXPECT_LT(peakRssMiB() - before, kMemoryBoundMiB);
}

TEST(HostileXml, TextIsBuiltOnDemandInDocumentOrder) {
    QString doc = QStringLiteral("<r>a<x>b<y>c</y>d</x>e");
    for (int i = 0; i < 60; ++i) doc += QStringLiteral("<n>") + QString::number(i % 10);
    for (int i = 0; i < 60; ++i) doc += QStringLiteral("</n>");
    doc += QStringLiteral("</r>");
    onSmallStack([&] {
        const auto xml = XmlDocument::parse(doc);
        const XmlElement &root = xml->root();
        EXPECT_EQ(root.text().left(5), "abcde");
        EXPECT_EQ(root.text().size(), 5 + 60);
        EXPECT_EQ(root.firstChild(QStringLiteral("x"))->text(), "bcd");
        EXPECT_EQ(root.descendants(QStringLiteral("n")).size(), 60u);
        EXPECT_EQ(root.firstChild(QStringLiteral("x"))->descendants(QStringLiteral("n")).size(), 0u);
        EXPECT_EQ(xml->findAllElements(QStringLiteral("r")).size(), 1u);
    });
}

TEST(HostileXml, AttributesPastTheCapFailCleanly) {
    QString many = QStringLiteral("<MPD><Period><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\"");
    for (int i = 0; i < 100000; ++i) many += QStringLiteral(" a%1=\"v\"").arg(i);
    many += QStringLiteral("><BaseURL>https://m.test/1</BaseURL></Representation></AdaptationSet></Period></MPD>");
    EXPECT_TRUE(failureOf<FormatException>([&] { DashManifest::parse(many); }).contains("more than 256 attributes"));

    // Attributes known by one local name: the later stays, in the earlier's place.
    const auto xml = XmlDocument::parse(QStringLiteral(R"(<r xmlns:a="urn:a" xmlns:b="urn:b" a:x="1" y="2" b:x="3"/>)"));
    EXPECT_EQ(xml->root().attribute(QStringLiteral("x")), "3");
    EXPECT_EQ(xml->root().attributes().size(), 4); // xmlns:a, xmlns:b, x and y
}

QString nestedSets(int depth, int representationsInside) {
    QString out = QStringLiteral("<MPD><BaseURL>https://m.test/</BaseURL><Period>");
    out += repeat(QStringLiteral("<AdaptationSet mimeType=\"audio/mp4\">"), depth);
    for (int i = 0; i < representationsInside; ++i) out += QStringLiteral("<Representation id=\"%1\"/>").arg(i);
    out += repeat(QStringLiteral("</AdaptationSet>"), depth) + QStringLiteral("</Period></MPD>");
    return out;
}

TEST(HostileDash, NestedAdaptationSetsCannotAmplifyTheStreams) {
    // Every set gives every representation below it: 10 sets around 5 representations give 50.
    onSmallStack([] { EXPECT_EQ(DashManifest::parse(nestedSets(10, 5)).streams().size(), 50u); });
    // 50 sets around 30 representations would give 1500 streams, each a request later.
    EXPECT_TRUE(failureOf<FormatException>([] { DashManifest::parse(nestedSets(50, 30)).streams(); }).contains("more than 1000 streams"));
    // 3000 nested sets: past the nesting cap before any stream is made.
    const long before = peakRssMiB();
    EXPECT_TRUE(failureOf<FormatException>([] { DashManifest::parse(nestedSets(3000, 1)); }).contains("nested deeper"));
    EXPECT_LT(peakRssMiB() - before, kMemoryBoundMiB);
}

TEST(HostileDash, SegmentWorkIsBudgeted) {
    // 50 nested sets, each meeting one representation whose list holds 100,000 segments and a
    // timeline that counts them all: the work is counted once per meeting and stops at the budget.
    QString out = QStringLiteral("<MPD><BaseURL>https://m.test/</BaseURL><Period>");
    out += repeat(QStringLiteral("<AdaptationSet mimeType=\"audio/mp4\">"), 50);
    out += QStringLiteral("<Representation id=\"1\"><SegmentList><SegmentTimeline><S d=\"1\" r=\"99999\"/></SegmentTimeline>");
    out += repeat(QStringLiteral("<SegmentURL media=\"s\"/>"), 100000);
    out += QStringLiteral("</SegmentList></Representation>") + repeat(QStringLiteral("</AdaptationSet>"), 50) + QStringLiteral("</Period></MPD>");
    const long before = peakRssMiB();
    EXPECT_EQ(failureOf<FormatException>([&] { DashManifest::parse(out).streams(); }), "DASH manifest too large to read");
    EXPECT_LT(peakRssMiB() - before, kMemoryBoundMiB);
}

// ---- HLS --------------------------------------------------------------------------------------

TEST(HostileHls, LengthsThatOverflowFailCleanly) {
    const QString playlist = QStringLiteral("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
                                            "https://m.test/itag/91/sgoap/clen%3D9223372036854775807%3Bdur%3D1.0/sgovp/clen%3D1/p\n");
    EXPECT_TRUE(failureOf<FormatException>([&] { HlsManifest::parse(playlist).streams(); }).contains("2^63"));
}

TEST(HostileHls, EntriesAreCappedAndLongLinesReadInOnePass) {
    QString many = QStringLiteral("#EXTM3U\n");
    for (int i = 0; i <= HlsManifest::kMaxEntries; ++i) many += QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=1\nhttps://m.test/itag/%1/p\n").arg(i);
    EXPECT_TRUE(failureOf<FormatException>([&] { HlsManifest::parse(many); }).contains("more than 1000 entries"));

    // A 2 MB attribute list without "=" in its runs, and one whose quote never closes.
    const QString noEquals = QStringLiteral("#EXT-X-STREAM-INF:") + repeat(QStringLiteral("a"), 1000000) + QStringLiteral(",") +
                             repeat(QStringLiteral("b="), 500000) + QStringLiteral("\nhttps://m.test/itag/5/p\n");
    const QString openQuote = QStringLiteral("#EXT-X-STREAM-INF:X=\"") + repeat(QStringLiteral("c,"), 500000) + QStringLiteral("\nhttps://m.test/itag/6/p\n");
    onSmallStack([&] {
        const HlsManifest a = HlsManifest::parse(noEquals);
        ASSERT_EQ(a.entries().size(), 1u);
        // The name runs up to the last "=" before a comma.
        EXPECT_EQ(a.entries()[0].params.size(), 1);
        EXPECT_EQ(a.entries()[0].params.begin().key().size(), 999999);
        const HlsManifest b = HlsManifest::parse(openQuote);
        ASSERT_EQ(b.entries().size(), 1u);
        EXPECT_EQ(b.entries()[0].params.value(QStringLiteral("X")), QStringLiteral("\"c"));
    });
}

TEST(HostileHls, AttributesAsThePatternReadsThem) {
    struct Case {
        const char *line;
        QList<QPair<QString, QString>> expected;
    };
    const Case cases[] = {
        {R"(#EXT-X-STREAM-INF:A=1,B="x,y",C=)", {{"A", "1"}, {"B", "\"x,y\""}, {"C", ""}}},
        {R"(#EXT-X-STREAM-INF:X="a=b,c")", {{"X=\"a", "b"}}},               // the name runs to the last "=" of its run
        {R"(#EXT-X-STREAM-INF:A="x"yz,B=2)", {{"A", "\"x\""}, {"B", "2"}}}, // "yz" after the quote holds no "="
        {R"(#EXT-X-STREAM-INF:,,=1,A=1,A=2)", {{"A", "2"}}},
        {R"(#EXT-X-STREAM-INF:noattributes)", {}},
    };
    for (const Case &c : cases) {
        const HlsManifest m = HlsManifest::parse(QString::fromUtf8(c.line) + QStringLiteral("\nhttps://m.test/itag/1/p"));
        ASSERT_EQ(m.entries().size(), 1u) << c.line;
        QHash<QString, QString> expected;
        for (const auto &p : c.expected) expected.insert(p.first, p.second);
        EXPECT_EQ(m.entries()[0].params, expected) << c.line;
    }
    // Lines of the characters that matter, read by the pattern itself and by the reader.
    const QRegularExpression pattern(QStringLiteral(R"(([^,]+)=("[^"]*"|[^,]*))"));
    const QString alphabet = QStringLiteral("a=,\"b");
    quint32 seed = 12345;
    for (int n = 0; n < 3000; ++n) {
        QString attributes;
        const int length = int(seed % 24);
        for (int k = 0; k < length; ++k) {
            seed = seed * 1664525u + 1013904223u;
            attributes += alphabet[int((seed >> 16) % 5)];
        }
        QHash<QString, QString> expected;
        for (auto it = pattern.globalMatch(attributes); it.hasNext();) {
            const auto match = it.next();
            expected.insert(match.captured(1), match.captured(2));
        }
        const HlsManifest m = HlsManifest::parse(QStringLiteral("#EXT-X-STREAM-INF:") + attributes + QStringLiteral("\nhttps://m.test/itag/1/p"));
        ASSERT_EQ(m.entries().size(), 1u);
        EXPECT_EQ(m.entries()[0].params, expected) << attributes.toStdString();
    }
}

} // namespace
