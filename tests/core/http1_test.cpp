/*
 * Feeds raw byte strings to the HTTP/1 parsing code and checks what comes out; no socket is
 * involved. parseHead gets one buffer with the start of an answer and reports a complete head, an
 * error, or neither, which means that more bytes are needed. ChunkedDecoder keeps its state
 * between calls, so a body can be fed in pieces while the data collects in one output array. Two
 * of the tests run over tables, where SCOPED_TRACE names a failing row by its input.
 */
#include "core/http1.h"

#include <gtest/gtest.h>

using namespace zorbel::http1;

TEST(Http1, HeadsAreReadWhenCompleteAndRefusedWhenTheyCannotBeOne) {
    const struct {
        const char *bytes;
        int status;              // 0: no head (yet, or ever)
        const char *error;       // "" for none
        qsizetype rest;          // bytes after the head
        const char *fields;      // "name=value|..." as kept
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "", 5, "Content-Length=5"},
        {"HTTP/1.0 404\r\n\r\n", 404, "", 0, ""},                                   // no reason phrase
        {"HTTP/1.1 200 OK\nA: 1\n\n", 200, "", 0, "A=1"},                           // bare line feeds
        {"HTTP/1.1 200 OK\r\nA:  x y \t\r\nB:\r\n\r\n", 200, "", 0, "A=x y|B="},    // blanks trimmed
        {"HTTP/1.1 200 OK\r\nA: 1\r\na: 2\r\nSet-Cookie: x=1\r\nSet-Cookie: y=2\r\n\r\n", 200, "", 0,
         "A=1, 2|Set-Cookie=x=1\ny=2"},                                            // repeats joined as Qt joins them
        {"HTTP/1.1 200 OK\r\nA: 1\r\n  more\r\n\r\n", 200, "", 0, "A=1 more"},       // folded line
        {"HTTP/1.1 200 OK\r\nno colon\r\nBad Name: 1\r\n: x\r\nOk: 1\r\n\r\n", 200, "", 0, "Ok=1"}, // not fields: left out
        {"HTTP/1.1 200 OK\r\nA: 1\r\n", 0, "", 0, ""},                               // not ended yet
        {"HTTP/1.1 2", 0, "", 0, ""},
        {"ICY 200 OK\r\n\r\n", 0, "Invalid HTTP response", 0, ""},
        {"HTTP/1.1 20x OK\r\n\r\n", 0, "Invalid HTTP response", 0, ""},
        {"HTTP/1.1 099 Low\r\n\r\n", 0, "Invalid HTTP response", 0, ""},
        {"HTTP/1.1 200OK\r\n\r\n", 0, "Invalid HTTP response", 0, ""},
        {"HTTP/2 200\r\n\r\n", 0, "Invalid HTTP response", 0, ""},
        {"HTTP/1.1 200 OK\r\n  folded first\r\n\r\n", 0, "Invalid HTTP response", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const QByteArray bytes(c.bytes);
        const HeadResult r = parseHead(bytes, 1024);
        EXPECT_EQ(r.error, QString::fromLatin1(c.error));
        // A row with status 0 and an empty error expects neither head nor failure. The assertion
        // ends the test on a mismatch, so r.head is read below only when it is there.
        ASSERT_EQ(r.complete(), c.status != 0);
        if (!r.complete()) continue;
        EXPECT_EQ(r.head->status, c.status);
        // length counts from the first byte through the blank line, so the remainder is the start
        // of the body: 5 bytes for the row ending in hello.
        EXPECT_EQ(bytes.size() - r.head->length, c.rest);
        QByteArrayList fields;
        // Joining in list order also checks the order of the fields and the spelling of their
        // names: A: 1 and a: 2 come back as one field under the first spelling.
        for (const auto &[name, value] : r.head->fields) fields << name + '=' + value;
        EXPECT_EQ(fields.join('|'), QByteArray(c.fields));
    }
}

TEST(Http1, AHeadPastTheLimitFailsWhetherItEndsOrNot) {
    // The filler is 17 + 3 + 2000 + 2 = 2022 bytes, past a limit of 1024 and under one of 4096, so
    // the limit alone decides.
    const QByteArray filler = "HTTP/1.1 200 OK\r\nX: " + QByteArray(2000, 'a') + "\r\n";
    EXPECT_EQ(parseHead(filler, 1024).error, QStringLiteral("Response headers larger than 1 KiB"));
    EXPECT_EQ(parseHead(filler + "\r\n", 1024).error, QStringLiteral("Response headers larger than 1 KiB"));
    EXPECT_EQ(parseHead(QByteArray(4096, 'H'), 1024).error, QStringLiteral("Response headers larger than 1 KiB"));
    EXPECT_TRUE(parseHead(filler + "\r\n", 4096).complete());
}

TEST(Http1, TokensOfAFieldAreFoundInAnyCase) {
    EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
    EXPECT_TRUE(hasToken(" close ", "close"));
    EXPECT_FALSE(hasToken("closed", "close"));
    EXPECT_FALSE(hasToken("", "close"));
}

// Each case is fed whole and one byte at a time: the decoder gives the same data and stops at the
// same place either way.
TEST(Http1, ChunkedBodiesAreDecodedHoweverTheyArriveAndRefusedWhenMalformed) {
    const struct {
        const char *bytes;
        const char *data;
        bool finished;
        bool failed;
        qsizetype unread; // bytes left after the end
    } cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true, false, 0},
        {"5;name=value\r\nhello\r\n0\r\nTrailer: 1\r\n\r\nNEXT", "hello", true, false, 4},
        {"A\nabcdefghij\n0\n\n", "abcdefghij", true, false, 0},                 // bare line feeds
        {"00000000000000005\r\nhello\r\n0\r\n\r\n", "hello", true, false, 0},    // leading zeros do not count
        {"5 ;x\r\nhello\r\n0\r\n\r\n", "hello", true, false, 0},
        {"5\r\nhel", "hel", false, false, 0},                                  // goes on later
        {"zz\r\n", "", false, true, 0},
        {"\r\n", "", false, true, 0},
        {"5x\r\nhello\r\n", "", false, true, 0},
        {"5\r\nhelloXX\r\n", "hello", false, true, 0},                          // no line end after the data
        {"1000000000000000\r\n", "", false, true, 0},                           // 16 digits: past 2^60
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const QByteArray in(c.bytes);
        for (bool byByte : {false, true}) {
            ChunkedDecoder decoder;
            QByteArray out;
            qsizetype used = 0;
            if (byByte) {
                // The loop stops once the decoder is done, so bytes behind the end are not offered
                // to it. The whole feed has to stop by itself: with NEXT behind the last chunk,
                // its return value must leave 4 bytes.
                for (qsizetype i = 0; i < in.size() && !decoder.finished() && !decoder.failed(); ++i)
                    used += decoder.feed(QByteArrayView(in).sliced(i, 1), out);
            } else {
                used = decoder.feed(in, out);
            }
            // Data decoded before an error stays in out: the row with XX after its chunk gives
            // hello and fails as well.
            EXPECT_EQ(out, QByteArray(c.data)) << byByte;
            EXPECT_EQ(decoder.finished(), c.finished) << byByte;
            EXPECT_EQ(decoder.failed(), c.failed) << byByte;
            if (c.failed) {
                EXPECT_EQ(decoder.error(), QStringLiteral("Invalid chunked encoding"));
            }
            if (c.finished) {
                EXPECT_EQ(in.size() - used, c.unread) << byByte;
            }
        }
    }
}

TEST(Http1, ChunkSizeLinesAndTrailersAreBounded) {
    ChunkedDecoder decoder(16, 64);
    QByteArray out;
    // 102 bytes without a line end: the size line fails while it is still growing, not when its
    // end arrives.
    decoder.feed("5;" + QByteArray(100, 'x'), out);
    EXPECT_TRUE(decoder.failed());

    ChunkedDecoder trailers(16, 64);
    trailers.feed("0\r\n", out);
    // One trailer line has 15 bytes, under both limits, so it is the sum that fails: five lines
    // make 75, past 64.
    for (int i = 0; i < 10 && !trailers.failed(); ++i) trailers.feed("T: 1234567890\r\n", out);
    EXPECT_TRUE(trailers.failed());
}
