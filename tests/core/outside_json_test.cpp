/*
 * Checks the decoding of JSON text under caps on its size, its depth and the number of keys in an
 * object. A decode gives a value, the text of the cap it met, or a syntax error, and the table
 * states which one each input must give. The typed tests run once for Json and once for
 * ParsedJson, so both must agree; the order of members is checked for Json alone.
 */
#include "core/outside_json.h"

#include "core/json.h"
#include "youtube_client/common/parsed_json.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

// nested(3) gives [[[]]], which is three levels in six bytes.
QByteArray nested(int levels) { return QByteArray(levels, '[') + QByteArray(levels, ']'); }

// objectWithKeys(2) gives {"k0":0,"k1":1}. With five keys the text is 36 bytes, still under the
// 40-byte cap used below, so the key cap is the one met.
QByteArray objectWithKeys(int count) {
    QByteArray out = "{";
    for (int i = 0; i < count; ++i) out += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
    return out + "}";
}

struct Case {
    const char *name;
    QByteArray text;
    const char *limit; // the cap's text, or null when the text decodes or is no JSON
    bool syntaxError;
};

// The same caps and the same answers for both JSON types the decoder serves.
template <class J>
class OutsideJson : public ::testing::Test {};

using JsonTypes = ::testing::Types<Json, ParsedJson>;
TYPED_TEST_SUITE(OutsideJson, JsonTypes);

} // namespace

TYPED_TEST(OutsideJson, CapsOnSizeDepthAndKeysAtTheirEdges) {
    // In order: 40 bytes, 3 levels, 4 keys. The two quotes count towards the size, so 38 letters
    // make exactly 40 bytes and 39 go over. Keep rows meant for another cap within 40 bytes when
    // changing them.
    const outside_json::Caps caps{40, 3, 4};
    const Case cases[] = {
        {"as deep as the cap", nested(3), nullptr, false},
        {"one level deeper", nested(4), "JSON nested deeper than 3 levels", false},
        {"objects count as levels too", R"({"a":{"b":[1]}})", nullptr, false},
        {"an object one level too deep", R"({"a":{"b":{"c":{}}}})", "JSON nested deeper than 3 levels", false},
        {"as many keys as the cap", objectWithKeys(4), nullptr, false},
        {"one key more", objectWithKeys(5), "JSON object with more than 4 keys", false},
        {"a repeated name is no new key", R"({"a":1,"b":2,"c":3,"d":4,"a":5})", nullptr, false},
        {"as long as the cap", "\"" + QByteArray(38, 'x') + "\"", nullptr, false},
        {"one byte longer", "\"" + QByteArray(39, 'x') + "\"", "JSON text larger than 40 bytes", false},
        {"a cap met before a syntax error wins", "[[[[", "JSON nested deeper than 3 levels", false},
        {"no JSON", "{\"a\":", nullptr, true},
        {"nothing", "", nullptr, true},
        {"text after the value", "[1] x", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = outside_json::decode<TypeParam>(c.text, caps);
        EXPECT_EQ(d.limit, c.limit ? QString::fromLatin1(c.limit) : QString());
        EXPECT_EQ(!d.syntaxError.isEmpty(), c.syntaxError) << d.syntaxError.toStdString();
        // A value may be present only when neither a cap nor a syntax error was reported.
        EXPECT_EQ(d.value.has_value(), !c.limit && !c.syntaxError);
    }
}

TYPED_TEST(OutsideJson, ALaterMemberOfTheSameNameReplacesTheEarlier) {
    // The caps are wide here, so only the handling of the repeated name decides the result.
    const auto d = outside_json::decode<TypeParam>(R"({"a":1,"b":{"x":[1,2]},"a":{"c":true},"b":null})", {1024, 8, 8});
    ASSERT_TRUE(d.value);
    EXPECT_EQ(d.value->size(), 2u);
    // The later member replaces the number 1 whole, even though it is of another type.
    EXPECT_EQ(d.value->at("a"), TypeParam::parse(R"({"c":true})"));
    EXPECT_TRUE(d.value->at("b").is_null());
}

TEST(OutsideJsonOrdered, MembersKeepTheOrderOfTheTextARepeatInItsFirstPlace) {
    const auto d = outside_json::decode<Json>(R"({"z":1,"a":2,"m":3,"z":4})", {1024, 8, 8});
    ASSERT_TRUE(d.value);
    // The later value 4 takes the place where z first stood, so z stays ahead of a and m.
    EXPECT_EQ(json::dump(*d.value), R"({"z":4,"a":2,"m":3})");
}
