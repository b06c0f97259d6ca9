/*
 * Checks the free helper functions that the YouTube client uses to read loosely structured text
 * and JSON. The recurring question is how a helper answers bad input: a value that is absent gives
 * an empty optional, while one that is present but of the wrong kind often throws. That border
 * differs from helper to helper, so callers depend on the exact cases pinned here. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <QList>

#include "youtube_client/common/errors.h"
#include "youtube_client/extensions/helpers_extension.h"

using namespace zorbel;

namespace {

TEST(StringUtility, WhiteSpaceHelpers) {
    EXPECT_TRUE(isNullOrWhiteSpace(std::nullopt));
    EXPECT_TRUE(isNullOrWhiteSpace(QString()));
    EXPECT_TRUE(isNullOrWhiteSpace(QStringLiteral("   ")));
    EXPECT_FALSE(isNullOrWhiteSpace(QStringLiteral(" a ")));
    // Text with content comes back untouched, outer spaces included; the helper filters blank text
    // and doesn't trim.
    EXPECT_EQ(nullIfWhitespace(QStringLiteral(" a ")), QStringLiteral(" a "));
    EXPECT_FALSE(nullIfWhitespace(QStringLiteral(" \t ")).has_value());
    // Digits are the ASCII ones: the Arabic-Indic three at the end is dropped, not converted.
    EXPECT_EQ(stripNonDigits(QStringLiteral("a1b2 3,4٣")), QStringLiteral("1234"));
}

TEST(StringUtility, ParseIntOfDigits) {
    // Everything but the digits is passed over, so the comma doesn't end the number. Text without
    // digits gives no value instead of 0.
    EXPECT_EQ(parseInt(QStringLiteral("1,234 likes")), 1234);
    EXPECT_FALSE(parseInt(QStringLiteral("no likes")).has_value());
    EXPECT_FALSE(parseInt(std::nullopt).has_value());
}

TEST(StringUtility, IntegerSyntax) {
    struct Case {
        const char *text;
        std::optional<qint64> value;
    };
    // Unlike parseInt, the whole text has to be a number, apart from outer spaces. Sign and
    // hexadecimal prefix combine, so "-0x10" is -16. Both ends of the 64-bit range are accepted,
    // and one past the upper end gives no value instead of wrapping around.
    const Case cases[] = {{"42", 42},
                          {" 42 ", 42},
                          {"+7", 7},
                          {"-7", -7},
                          {"0x1F", 31},
                          {"-0x10", -16},
                          {"9223372036854775807", Q_INT64_C(9223372036854775807)},
                          {"-9223372036854775808", std::numeric_limits<qint64>::min()},
                          {"9223372036854775808", std::nullopt},
                          {"", std::nullopt},
                          {"-", std::nullopt},
                          {"0x", std::nullopt},
                          {"1.5", std::nullopt},
                          {"30000/1001", std::nullopt},
                          {"12a", std::nullopt}};
    for (const Case &c : cases) EXPECT_EQ(tryParseInteger(QString::fromUtf8(c.text)), c.value) << c.text;
    // The throwing twin of tryParseInteger, for callers that can't go on without the number.
    EXPECT_THROW(parseInteger(QStringLiteral("x")), FormatException);
}

TEST(StringUtility, UriAndDate) {
    EXPECT_TRUE(toUri(QStringLiteral("https://example.com/a?b=c")).has_value());
    EXPECT_FALSE(toUri(QStringLiteral("http://exa mple.com/")).has_value());
    EXPECT_FALSE(tryParseDateTime(std::nullopt).has_value());
    const auto date = tryParseDateTime(QStringLiteral("2023-05-01T10:20:30"));
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(date->date(), QDate(2023, 5, 1));
    // In spite of its name the function throws on text it can't read; an empty optional is the
    // answer to absent input.
    EXPECT_THROW(tryParseDateTime(QStringLiteral("yesterday")), FormatException);
}

TEST(GetOrNullMap, TypedReads) {
    // One key for each kind of JSON value, so the reads below can ask for both matching and
    // mismatching types.
    const Json map = Json::parse(R"({"n":5,"s":"5","r":1.5,"b":true,"nul":null,"o":{"x":1},"l":[1]})");
    EXPECT_EQ(getT<qint64>(map, "n"), 5);
    EXPECT_FALSE(getT<qint64>(map, "missing").has_value());
    EXPECT_FALSE(getT<qint64>(map, "nul").has_value());
    EXPECT_EQ(getT<QString>(map, "s"), QStringLiteral("5"));
    EXPECT_EQ(getT<bool>(map, "b"), true);
    EXPECT_EQ(getT<double>(map, "r"), 1.5);
    EXPECT_TRUE(getT<Json>(map, "o").has_value());

    // The reads return different optional types; wrapping them as void functions lets one loop run
    // them.
    struct Wrong {
        std::function<void()> read;
        const char *message;
    };
    // No conversion takes place: the text "5" is not read as a number, and 1.5 is not cut to 1.
    // The messages are compared word for word, including type names that aren't C++ ones.
    const Wrong wrong[] = {{[&] { getT<qint64>(map, "s"); }, "Invalid type: String should be int"},
                           {[&] { getT<QString>(map, "n"); }, "Invalid type: int should be String"},
                           {[&] { getT<qint64>(map, "r"); }, "Invalid type: double should be int"},
                           {[&] { getT<bool>(map, "l"); }, "Invalid type: List<dynamic> should be bool"}};
    for (const Wrong &w : wrong) {
        try {
            w.read();
            ADD_FAILURE() << "no failure for " << w.message;
        } catch (const GeneralException &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(w.message));
            // A wrong type in the data has to stay distinguishable from an error in the program
            // itself.
            EXPECT_FALSE(isProgramError(e));
        }
    }
}

TEST(GetOrNullMap, PathReads) {
    const Json map = Json::parse(R"({"audioTrack":{"displayName":"English"},"contents":[{"text":"a"},{"text":"b"}],"t":"x"})");
    // Path parts are separated by slashes; a part is a key in an object and a position, counted
    // from 0, in a list.
    EXPECT_EQ(getJson<QString>(map, QStringLiteral("audioTrack/displayName")), QStringLiteral("English"));
    EXPECT_EQ(getJson<QString>(map, QStringLiteral("contents/1/text")), QStringLiteral("b"));
    EXPECT_FALSE(getJson<QString>(map, QStringLiteral("contents/2/text")).has_value()); // position == length
    EXPECT_FALSE(getJson<QString>(map, QStringLiteral("contents/x/text")).has_value());
    EXPECT_FALSE(getJson<QString>(map, QStringLiteral("t/inner")).has_value()); // through a text
    EXPECT_FALSE(getJson<QString>(map, QStringLiteral("nothing/here")).has_value());
    // A negative position throws, while one past the end, as above, gives no value.
    EXPECT_THROW(getJson<QString>(map, QStringLiteral("contents/-1/text")), RangeError);
    // The path leads to a value, but it is text, so this is an error and not an absence.
    EXPECT_THROW(getJson<qint64>(map, QStringLiteral("audioTrack/displayName")), WrongTypeError);
}

TEST(ExtractJson, ObjectFollowedByCodeWithBraces) {
    // Two traps for counting braces: one inside a string value, which must not close the object,
    // and more of them in the code that follows, which must not be included.
    const QString script = QStringLiteral(
        R"(var ytInitialPlayerResponse = {"a":{"b":"}"},"c":[1,2]};var meta = document.querySelector('x');if (meta) {run();})");
    const auto found = extractJson(script, QStringLiteral("var ytInitialPlayerResponse = "));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, ParsedJson::parse(R"({"a":{"b":"}"},"c":[1,2]})"));
}

TEST(ExtractJson, StringsWithEscapedQuotesAndBraces) {
    // The brace in "s" stands between escaped quotes, so it is still inside the string. In "t" the
    // backslash escapes the other backslash, so the quote after it does close the string.
    const QString script = QStringLiteral(R"(x = {"s":"a \"{\" b","t":"\\"} ; f(){})");
    const auto found = extractJson(script, QStringLiteral("x = "));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(QString::fromStdString(found->at("s").get<std::string>()), QStringLiteral("a \"{\" b"));
}

TEST(ExtractJson, CutOffOrMissingObject) {
    // The inner object closes but the outer one doesn't, so there is nothing complete to return.
    EXPECT_FALSE(extractJson(QStringLiteral(R"(m = {"a":{"b":1}, "c": )"), QStringLiteral("m = ")).has_value());
    EXPECT_FALSE(extractJson(QStringLiteral(R"(m = {"a" 1} })"), QStringLiteral("m = ")).has_value()); // balanced, not JSON
    EXPECT_THROW(extractJson(QStringLiteral("m = no object"), QStringLiteral("m = ")), RangeError);
    // The one closing brace stands before the opening one. That throws, unlike the cut-off object
    // above, which has a closing brace after its start.
    EXPECT_THROW(extractJson(QStringLiteral("} m = {"), QStringLiteral("m = ")), RangeError);
}

TEST(GenericExtract, FirstMarkerThatYieldsAnObject) {
    const QStringList scripts = {QStringLiteral("var other = 1;"), QStringLiteral(R"(window["ytInitialData"] = {"k":2};)"),
                                 QStringLiteral(R"(var ytInitialData = {"k":1};)")};
    const auto build = [](const Json &j) { return j.at("k").get<int>(); };
    const auto fail = [] { return GeneralException(QStringLiteral("none")); };
    // The order of the markers outranks the order of the scripts: the second script matches the
    // second marker, yet the third script wins with the first marker, giving 1.
    EXPECT_EQ(extractGenericData(scripts, {QStringLiteral("var ytInitialData = "), QStringLiteral("window[\"ytInitialData\"] =")}, build, fail), 1);
    // A marker found nowhere is passed over. The next one ends at the equals sign, so the space
    // before the object is tolerated.
    EXPECT_EQ(extractGenericData(scripts, {QStringLiteral("nope"), QStringLiteral("window[\"ytInitialData\"] =")}, build, fail), 2);
    // When no marker yields an object, the exception made by fail is thrown.
    EXPECT_THROW(extractGenericData(scripts, {QStringLiteral("nope")}, build, fail), GeneralException);
}

TEST(ListUtil, ElementAtSafe) {
    const QList<int> one = {7};
    const std::vector<int> two = {7, 8};
    EXPECT_FALSE(elementAtSafe(one, 1).has_value());
    EXPECT_EQ(elementAtSafe(two, 1), 8);
    // A negative index gives no value here, whereas a negative position in a JSON path throws.
    EXPECT_FALSE(elementAtSafe(two, -1).has_value());
}

TEST(Uri, QueryParameterAndDecoding) {
    // Takes a bare query without a question mark. The value is decoded, with a plus sign read as a
    // space: "a%3D1+2" becomes "a=1 2".
    EXPECT_EQ(queryParameter(QStringLiteral("s=abc&url=https%3A%2F%2Fx.test%2Fv%3Fa%3D1+2&sp=sig"), QStringLiteral("url")),
              QStringLiteral("https://x.test/v?a=1 2"));
    EXPECT_FALSE(queryParameter(QStringLiteral("a=1"), QStringLiteral("url")).has_value());
    EXPECT_EQ(decodeUriComponent(QStringLiteral("clen%3D1000%3Bdur%3D10.000")), QStringLiteral("clen=1000;dur=10.000"));
    // An escape cut short and one with letters that aren't hexadecimal are both refused, not
    // passed through as plain text.
    EXPECT_THROW(decodeUriComponent(QStringLiteral("bad%2")), FormatException);
    EXPECT_THROW(decodeUriComponent(QStringLiteral("bad%zz")), FormatException);
}

} // namespace
