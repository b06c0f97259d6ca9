/*
 * Table-driven checks of the functions that parse HTTP header values: numbers, lengths, ranges,
 * codings, validators and disposition names. Each parser gets plain text, and refused input comes
 * back as an empty result, not as an exception. The tests share no state and need no order; their
 * loops stream the input into each check, so a failing row names itself.
 */
#include "core/http_headers.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::http_headers;

namespace {
// Decoding as UTF-8 matters for the digit outside ASCII among the refused numbers below: it must
// reach the parser as one character.
QString q(const char *s) { return QString::fromUtf8(s); }
} // namespace

TEST(HttpHeaders, NumbersAndLengthsAreReadExactlyWithoutOverflow) {
    EXPECT_EQ(parseDecimal(u"0"), 0);
    EXPECT_EQ(parseDecimal(u"9223372036854775807"), std::numeric_limits<qint64>::max());
    // 9223372036854775808 is one above the qint64 maximum, so the limit is tested from both sides.
    for (const char *bad : {"", "9223372036854775808", "99999999999999999999", "-1", "+1", " 1", "1 ", "0x10", "1e3", "١"})
        EXPECT_FALSE(parseDecimal(q(bad)).has_value()) << bad;

    // The length parser accepts blanks around the number, which parseDecimal refuses in " 1" and
    // "1 ".
    EXPECT_EQ(parseContentLength(u" 5000 "), 5000);
    EXPECT_EQ(parseContentLength(u"5000, 5000"), 5000); // repeated lines that agree
    for (const char *bad : {"5000, 5001", "", ",", "5000,", "-5", "abc"}) EXPECT_FALSE(parseContentLength(q(bad)).has_value()) << bad;
}

TEST(HttpHeaders, ContentRangeTable) {
    // The length implied by a range, last + 1, must fit in qint64 even when the complete length is
    // "*". So last 9223372036854775807 is refused, while 9223372036854775806 passes.
    const struct {
        const char *in;
        qint64 first, last, complete; // complete -1: "*"; first -1: refused
    } cases[] = {
        {"bytes 0-99/100", 0, 99, 100},
        {"bytes 100-199/*", 100, 199, -1},
        {"BYTES 5-5/6", 5, 5, 6},
        {"  bytes  7-8/9 ", 7, 8, 9},
        {"bytes 0-99/99", -1, 0, 0},         // last past the end
        {"bytes 10-9/100", -1, 0, 0},        // first after last
        {"bytes 0-0/9223372036854775807", 0, 0, std::numeric_limits<qint64>::max()},
        {"bytes 0-9223372036854775807/9223372036854775807", -1, 0, 0},
        {"bytes 0-9223372036854775807/*", -1, 0, 0},          // a length that does not fit
        {"bytes 1-9223372036854775806/*", 1, 9223372036854775806, -1},
        {"bytes 0-99/100, bytes 0-99/100", -1, 0, 0}, // repeated
        {"bytes */100", -1, 0, 0},
        {"bytes=0-99/100", -1, 0, 0},
        {"bytes -5-99/100", -1, 0, 0},
        {"bytes 0-99", -1, 0, 0},
        {"items 0-99/100", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const auto &c : cases) {
        const auto r = parseContentRange(q(c.in));
        if (c.first < 0) {
            EXPECT_FALSE(r.has_value()) << c.in;
            continue;
        }
        // ASSERT ends the test here, because the lines below dereference r.
        ASSERT_TRUE(r.has_value()) << c.in;
        EXPECT_EQ(r->first, c.first) << c.in;
        EXPECT_EQ(r->last, c.last) << c.in;
        EXPECT_EQ(r->complete.value_or(-1), c.complete) << c.in;
    }
    EXPECT_EQ(completeLengthOf(u"bytes */5000"), 5000);
    EXPECT_EQ(completeLengthOf(u"bytes 0-0/5000"), 5000);
    EXPECT_FALSE(completeLengthOf(u"bytes 0-0/*").has_value());
    EXPECT_FALSE(completeLengthOf(u"bytes */99999999999999999999").has_value());
}

TEST(HttpHeaders, CodingsAndValidators) {
    for (const char *ok : {"", "identity", "IDENTITY", " identity , identity "}) EXPECT_TRUE(isIdentityCoding(q(ok))) << ok;
    for (const char *bad : {"gzip", "br", "identity, gzip", "x-gzip", "deflate"}) EXPECT_FALSE(isIdentityCoding(q(bad))) << bad;

    // A strong tag wins over the date. The weak W/ tag on the next line can't serve for If-Range,
    // so the date is used instead.
    EXPECT_EQ(ifRangeValidator(u"\"abc\"", u"Sun, 06 Nov 1994 08:49:37 GMT"), q("\"abc\""));
    EXPECT_EQ(ifRangeValidator(u"W/\"abc\"", u"Sun, 06 Nov 1994 08:49:37 GMT"), q("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(ifRangeValidator(u"\"a\", \"b\"", u""), QString()); // repeated tags
    // A single date already contains a comma, so a comma alone doesn't prove a repeated header;
    // two whole dates do, and give no validator.
    EXPECT_EQ(ifRangeValidator(u"", u"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT"), QString());
    EXPECT_EQ(ifRangeValidator(u"", u""), QString());
}

TEST(HttpHeaders, DispositionNameAndRepeatedLines) {
    // A comma outside quotes means a repeated header, which gives no name even if just one of its
    // lines has one. The value of filename* comes back still percent-encoded, without its charset
    // prefix, and a plain filename wins over it.
    const struct {
        const char *in;
        const char *name; // nullptr: none
        bool repeated;
    } cases[] = {
        {"attachment; filename=report.pdf", "report.pdf", false},
        {"attachment; filename=\"a, b.pdf\"", "a, b.pdf", false},
        {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "na%C3%AFve%20file.txt", false},
        {"attachment; filename=plain.txt; filename*=UTF-8''other.txt", "plain.txt", false},
        {"attachment; filename=first.pdf, attachment", nullptr, true},
        {"attachment; filename=a.pdf, attachment; filename=b.pdf", nullptr, true},
        {"attachment; filename=\"x\\\", y.pdf\"", "x\\", false}, // an escaped quote keeps the comma quoted
        {"inline", nullptr, false},
        {"attachment; filename=\"\"", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto &c : cases) {
        const auto d = dispositionName(q(c.in));
        EXPECT_EQ(d.repeated, c.repeated) << c.in;
        EXPECT_EQ(d.found.value_or(QString()), c.name ? q(c.name) : QString()) << c.in;
        // The line above turns a missing name into an empty string, so only this check tells the
        // two apart: filename="" must count as no name.
        EXPECT_EQ(d.found.has_value(), c.name != nullptr) << c.in;
    }
}
