#include "services/torrent/bencode.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

QByteArray operator""_b(const char *text, size_t size) { return QByteArray(text, qsizetype(size)); }

QString failureOf(const QByteArray &input) {
    try {
        Bencode::decode(input);
    } catch (const FormatError &e) {
        return e.message();
    }
    return QStringLiteral("(decoded)");
}

} // namespace

TEST(Bencode, DecodeFailures) {
    struct Case {
        QByteArray input;
        QString message;
    };
    const Case cases[] = {
        {""_b, "bencode: unexpected end"},
        {"5:spam"_b, "bencode: string overrun"},
        {"x"_b, "bencode: bad type 0x78 at 0"},
        {"l\x01"_b, "bencode: bad type 0x1 at 1"},
        {"4spam"_b, "bencode: missing colon"},
        {"i12"_b, "bencode: unterminated int"},
        {"ie"_b, "bencode: bad integer at 1"},
        {"i1x2e"_b, "bencode: bad integer at 1"},
        {"i-e"_b, "bencode: bad integer at 1"},
        {"i9223372036854775808e"_b, "bencode: bad integer at 1"},
        {"i-9223372036854775809e"_b, "bencode: bad integer at 1"},
        {"li1ei2e"_b + "i"_b, "bencode: unterminated int"},
        // Hostile lengths: negative, 2^63 and beyond 64 bits, 2^63 - 1 beside a tiny input.
        {"d-1:"_b, "bencode: bad length at 1"},
        {"d-1:ae"_b, "bencode: bad length at 1"},
        {"9223372036854775808:x"_b, "bencode: bad length at 0"},
        {"99999999999999999999999:x"_b, "bencode: bad length at 0"},
        {"9223372036854775807:x"_b, "bencode: string overrun"},
        {"d3:keyi1e9223372036854775807:x"_b, "bencode: string overrun"},
        {"d1:a"_b, "bencode: unexpected end"},
        {"dxe"_b, "bencode: missing colon"},
        {QByteArray(100000, 'l'), "bencode: nesting too deep at 64"},
        {QByteArray(65, 'l') + QByteArray(65, 'e'), "bencode: nesting too deep at 64"},
        {QByteArray(70, 'd'), "bencode: missing colon"},
        {"d1:a"_b + QByteArray(100000, 'd'), "bencode: missing colon"},
        {"d1:a"_b + QByteArray(100000, 'l'), "bencode: nesting too deep at 67"},
    };
    for (const Case &c : cases) EXPECT_EQ(failureOf(c.input), c.message) << c.input.left(40).toStdString();

    // More values than one decode makes: a list of kMaxValues empty strings is one value too many.
    QByteArray many = "l";
    many += QByteArray("0:").repeated(Bencode::kMaxValues);
    EXPECT_EQ(failureOf(many), QStringLiteral("bencode: too many values"));
    many.chop(2);
    EXPECT_EQ(Bencode::decode(many).list().size(), size_t(Bencode::kMaxValues - 1));
}

TEST(Bencode, DecodeValues) {
    // "li1e" ends one past the input: a list that runs to the end without its "e" is accepted.
    {
        const auto [v, end] = Bencode::decodePrefix("li1e"_b);
        ASSERT_TRUE(v.isList());
        ASSERT_EQ(v.list().size(), 1u);
        EXPECT_EQ(v.list()[0].integer(), 1);
        EXPECT_EQ(end, 5);
    }
    // Nested ones too: the end is never further than one past the input.
    EXPECT_EQ(Bencode::decodePrefix("lld1:al"_b).second, 8);
    {
        const QByteArray in = "li1ee4:tail"_b;
        const auto [v, end] = Bencode::decodePrefix(in);
        EXPECT_EQ(end, 5);
        EXPECT_EQ(in.mid(end), "4:tail"_b);
    }
    // Byte strings are views on the input.
    {
        const QByteArray in = "4:spam"_b;
        const BValue v = Bencode::decode(in);
        ASSERT_TRUE(v.isBytes());
        EXPECT_EQ(v.bytes(), "spam");
        EXPECT_EQ(v.bytes().data(), in.constData() + 2);
        EXPECT_EQ(Bencode::decode("0:"_b).bytes().size(), 0);
    }
    // Integers: sign, leading zeros and both ends of the 64-bit range.
    const std::pair<QByteArray, qint64> ints[] = {
        {"i-3e"_b, -3}, {"i03e"_b, 3}, {"i0e"_b, 0}, {"i-0e"_b, 0},
        {"i9223372036854775807e"_b, std::numeric_limits<qint64>::max()},
        {"i-9223372036854775808e"_b, std::numeric_limits<qint64>::min()},
    };
    for (const auto &[in, value] : ints) EXPECT_EQ(Bencode::decode(in).integer(), value) << in.toStdString();
    // 64 levels deep are allowed.
    EXPECT_TRUE(Bencode::decode(QByteArray(64, 'l') + QByteArray(64, 'e')).isList());
    EXPECT_TRUE(Bencode::decode(QByteArray(64, 'l')).isList());
}

TEST(Bencode, RepeatedKeyKeepsItsPlaceWithTheLastValue) {
    const QByteArray small = "d1:ai1e1:bi2e1:ai3ee"_b;
    const BValue v = Bencode::decode(small);
    ASSERT_TRUE(v.isDict());
    ASSERT_EQ(v.dict().size(), 2u);
    EXPECT_EQ(v.dict()[0].first, "a"_b);
    EXPECT_EQ(v.dict()[0].second.integer(), 3);
    EXPECT_EQ(v.dict()[1].first, "b"_b);
    EXPECT_EQ(v.find("a")->integer(), 3);
    EXPECT_EQ(v.find("c"), nullptr);

    // A large dictionary (indexed while decoded) behaves the same.
    QByteArray large = "d";
    for (int i = 0; i < 40; ++i) large += "2:" + QByteArray::number(10 + i) + "i" + QByteArray::number(i) + "e";
    large += "2:10i100e2:49i200e2:77i300ee";
    const BValue w = Bencode::decode(large);
    ASSERT_EQ(w.dict().size(), 41u);
    EXPECT_EQ(w.dict()[0].first, "10"_b);
    EXPECT_EQ(w.dict()[0].second.integer(), 100);
    EXPECT_EQ(w.dict()[39].second.integer(), 200);
    EXPECT_EQ(w.dict()[40].first, "77"_b);
}

TEST(Bencode, KeysAndStrings) {
    // A key byte 0xE9 reads as U+00E9.
    const QByteArray in = "d1:\xE9i1ee"_b;
    const BValue v = Bencode::decode(in);
    EXPECT_EQ(QString::fromLatin1(v.dict()[0].first), QString(QChar(0xE9)));
    // str: strict UTF-8, else Latin-1; integers as digits; nothing as "null".
    EXPECT_EQ(Bencode::str(Bencode::decode("2:\xC3\xA9"_b)), QString(QChar(0xE9)));
    EXPECT_EQ(Bencode::str(Bencode::decode("1:\xFF"_b)), QString(QChar(0xFF)));
    EXPECT_EQ(Bencode::str(Bencode::decode("3:\xE2\x82"_b + "x"_b)), QStringLiteral("\u00E2\u0082x"));
    EXPECT_EQ(Bencode::str(Bencode::decode("i-42e"_b)), QStringLiteral("-42"));
    EXPECT_EQ(Bencode::str(nullptr), QStringLiteral("null"));
}

TEST(Bencode, EncodeSortsKeys) {
    BValue map;
    map.set("b", 1);
    map.set("a", "x");
    EXPECT_EQ(Bencode::encode(map), "d1:a1:x1:bi1ee"_b);

    BValue nested{BValue::List{BValue(qint64(-7)), BValue(QStringLiteral("é")), BValue(QByteArray("\0\1", 2)), map}};
    EXPECT_EQ(Bencode::encode(nested), "li-7e2:\xC3\xA9" "2:\0\1" "d1:a1:x1:bi1eee"_b);
    EXPECT_EQ(Bencode::encode(BValue(std::numeric_limits<qint64>::min())), "i-9223372036854775808e"_b);

    // Byte order of keys ("Z" < "a" < "aa" < "b"), and a decoded dictionary comes back sorted with
    // its keys' bytes unchanged.
    const QByteArray unsorted = "d1:bi1e2:aai2e1:ai3e1:Zi4e1:\xE9i5ee"_b;
    EXPECT_EQ(Bencode::encode(Bencode::decode(unsorted)), "d1:Zi4e1:ai3e2:aai2e1:bi1e1:\xE9i5ee"_b);
    // Round trip of a canonical input.
    const QByteArray canonical = "d4:infod6:lengthi5e4:name3:abce4:listli1e0:leee"_b;
    EXPECT_EQ(Bencode::encode(Bencode::decode(canonical)), canonical);
}

TEST(Bencode, RawValueGivesTheExactInfoBytes) {
    const QByteArray in = "d8:announce3:url4:infod4:name1:xee"_b;
    const auto raw = Bencode::rawValue(in);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "d4:name1:xe");
    EXPECT_EQ(raw->data(), in.constData() + 22);
    // Unsorted keys inside stay as they are.
    EXPECT_EQ(*Bencode::rawValue("d4:infod1:bi1e1:ai2eee"_b), "d1:bi1e1:ai2ee");
    // The last "info" is the one a decode keeps, so its bytes are the ones given.
    EXPECT_EQ(*Bencode::rawValue("d4:infoi1e4:infoli2eee"_b), "li2ee");
    EXPECT_FALSE(Bencode::rawValue("l4:infoe"_b));
    EXPECT_FALSE(Bencode::rawValue(""_b));
    EXPECT_FALSE(Bencode::rawValue("d4:name1:xe"_b));
    // An info value that runs to the end of the input without its "e" is cut at the end.
    EXPECT_EQ(*Bencode::rawValue("d4:infod1:ai1e"_b), "d1:ai1e");
    try {
        Bencode::rawValue("d4:info5:ab"_b);
        ADD_FAILURE() << "no failure";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("bencode: string overrun"));
    }
}
