/*
 * Pins the wording of the client's exceptions and how they are sorted into kinds. Messages are
 * compared with literal text, including line breaks and quote marks, so a change in wording has to
 * be made here as well. Other tests check that an API key does not survive in a request text, that
 * a class name is kept when an exception is caught through a base class, and that isProgramError
 * separates programming mistakes from failures at run time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/fatal_failure_exception.h"
#include "youtube_client/exceptions/http_client_closed.h"
#include "youtube_client/exceptions/request_limit_exceeded_exception.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/exceptions/video_requires_purchase_exception.h"
#include "youtube_client/exceptions/video_unavailable_exception.h"
#include "youtube_client/exceptions/video_unplayable_exception.h"

using namespace zorbel;

namespace {

// Shared by the tests below; the expected messages spell the same id out.
const VideoId kId(QStringLiteral("dQw4w9WgXcQ"));

// The texts differ in small ways that are easy to even out by accident: the unplayable and
// unavailable messages put the id in single quotes, the purchase messages in backticks. The space
// before the line break in "there are \nsome" is part of the expected text.
TEST(YoutubeExceptions, BuiltTexts) {
    EXPECT_EQ(VideoUnplayableException::unplayable(kId, QStringLiteral("Sign in")).message(),
              QStringLiteral("Video 'dQw4w9WgXcQ' is unplayable.\nStreams are not available for this video.\n"
                             "In most cases, this error indicates that there are \nsome restrictions in place that prevent "
                             "watching this video.\nReason: Sign in"));
    EXPECT_EQ(VideoUnavailableException::unavailable(kId).message(),
              QStringLiteral("Video 'dQw4w9WgXcQ' is unavailable\nIn most cases, this error indicates that the video doesn't "
                             "exist, is private, or has been taken down.\nIf you can however open this video in your browser in "
                             "incognito mode, it most likely means that YouTube changed something, which broke this library.\n"
                             "Please report this issue on GitHub in that case."));
    EXPECT_EQ(VideoRequiresPurchaseException(kId).message(),
              QStringLiteral("Video `dQw4w9WgXcQ` is unplayable because it requires purchase."));
    // The first id is the video that was asked for, the second its preview; swapping the arguments
    // would still compile.
    EXPECT_EQ(VideoRequiresPurchaseException::preview(kId, VideoId(QStringLiteral("abcdefghijk"))).message(),
              QStringLiteral("Video `dQw4w9WgXcQ` is unplayable because it requires purchase.\nStreams are not available for this "
                             "video.\nThere is a preview video available: `abcdefghijk`."));
    EXPECT_EQ(HttpClientClosedException().message(),
              QStringLiteral("The request could not be completed because the YoutubeKavrel's http-client was closed."));
}

TEST(YoutubeExceptions, HttpRequestTexts) {
    const QUrl url(QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
    // The fatal text is given a status and prints it in brackets, followed by a line break.
    EXPECT_EQ(FatalFailureException::httpRequest(QStringLiteral("GET"), url, 403).message(),
              QStringLiteral("Failed to perform an HTTP request to YouTube due to a fatal failure.\nIn most cases, this error "
                             "indicates that YouTube most likely changed something, which broke the library.\nIf this issue "
                             "persists, please report it on the project's GitHub page.\nRequest: GET "
                             "https://www.youtube.com/watch?v=dQw4w9WgXcQ\nResponse: (403)\n"));
    // No status is passed for the transient and rate-limit kinds, so their response line is a
    // fixed phrase. Only parts of these messages are compared: beginning and end here, one
    // sentence and the end for the limit.
    const QString transient = TransientFailureException::httpRequest(QStringLiteral("POST"), url).message();
    EXPECT_TRUE(transient.startsWith(QStringLiteral("Failed to perform an HTTP request to YouTube due to a transient failure.\n")));
    EXPECT_TRUE(transient.endsWith(QStringLiteral("\nRequest: POST https://www.youtube.com/watch?v=dQw4w9WgXcQ\nResponse: Instance of "
                                                  "'HttpResponse'\n")));
    const QString limit = RequestLimitExceededException::httpRequest(QStringLiteral("GET"), url).message();
    EXPECT_TRUE(limit.contains(QStringLiteral("try injecting an HttpClient that has cookies for an authenticated user.\n")));
    EXPECT_TRUE(limit.endsWith(QStringLiteral("Response: Instance of 'HttpResponse'\n")));
}

TEST(YoutubeExceptions, RequestTextHidesTheApiKey) {
    const QUrl url(QStringLiteral("https://www.youtube.com/youtubei/v1/player?key=SECRET123&prettyPrint=false"));
    const QString text = FatalFailureException::httpRequest(QStringLiteral("POST"), url, 400).message();
    EXPECT_FALSE(text.contains(QStringLiteral("SECRET123")));
    // Only the value is replaced. The parameter name and the rest of the query stay, so the
    // message still shows which request failed.
    EXPECT_TRUE(text.contains(QStringLiteral("player?key=[redacted]&prettyPrint=false")));
    // "monkey=1" ends in "key=1", so a plain search for "key=" would hide it too. The name has to
    // match as a whole parameter.
    EXPECT_EQ(describeRequest(QStringLiteral("GET"), QUrl(QStringLiteral("https://x.test/a?monkey=1"))),
              QStringLiteral("GET https://x.test/a?monkey=1"));
}

TEST(YoutubeExceptions, FamilyTextFormsAndKinds) {
    struct Case {
        // Each case throws its own concrete type from a lambda. Storing the exceptions by value in
        // one base-class field would slice them and lose the derived class.
        std::function<void()> raise;
        const char *className;
    };
    const Case cases[] = {
        {[] { throw YoutubeKavrelException(QStringLiteral("m")); }, "YoutubeKavrelException"},
        {[] { throw VideoUnplayableException(QStringLiteral("m")); }, "VideoUnplayableException"},
        {[] { throw VideoUnavailableException(QStringLiteral("m")); }, "VideoUnavailableException"},
        {[] { throw VideoRequiresPurchaseException(kId); }, "VideoRequiresPurchaseException"},
        {[] { throw FatalFailureException(QStringLiteral("m")); }, "FatalFailureException"},
        {[] { throw TransientFailureException(QStringLiteral("m")); }, "TransientFailureException"},
        {[] { throw RequestLimitExceededException::httpRequest(QStringLiteral("GET"), QUrl(QStringLiteral("http://x.test/"))); },
         "RequestLimitExceededException"},
        {[] { throw HttpClientClosedException(); }, "HttpClientClosedException"},
    };
    // The handler takes the common base by reference, so className() has to answer for the derived
    // type. An exception outside this family would not be caught here and would fail the test.
    for (const Case &c : cases) {
        try {
            c.raise();
        } catch (const YoutubeKavrelException &e) {
            EXPECT_EQ(e.className(), QString::fromLatin1(c.className));
            // The printed form is the class name, a colon with a space, and the message, as in
            // "FatalFailureException: m".
            EXPECT_EQ(e.toString(), e.className() + QStringLiteral(": ") + e.message());
            EXPECT_FALSE(isProgramError(e)) << c.className;
        }
    }
    // The unplayable kinds are told apart by class.
    try {
        // Thrown as the unavailable kind and caught as the unplayable one, which works because the
        // first derives from the second. Code that handles both has to put the more specific
        // handler first or compare className().
        throw VideoUnavailableException::unavailable(kId);
    } catch (const VideoUnplayableException &e) {
        EXPECT_EQ(e.className(), QStringLiteral("VideoUnavailableException"));
    }
}

// The first group marks mistakes in the calling code, such as a bad argument or a missing value;
// the second marks conditions that can arise in correct code, such as a network failure or
// malformed input.
TEST(YoutubeExceptions, ProgramErrorsAndExceptions) {
    EXPECT_TRUE(isProgramError(ArgumentError(QStringLiteral("a"), QStringLiteral("v"), QStringLiteral("m"))));
    EXPECT_TRUE(isProgramError(MissingValueError(QStringLiteral("m"))));
    EXPECT_TRUE(isProgramError(WrongTypeError(QStringLiteral("m"))));
    EXPECT_TRUE(isProgramError(RangeError(QStringLiteral("m"))));
    EXPECT_TRUE(isProgramError(UnimplementedError(QStringLiteral("m"))));
    // The check also accepts an exception_ptr, and standard library types are sorted as well:
    // std::out_of_range counts as a program error.
    EXPECT_TRUE(isProgramError(std::make_exception_ptr(std::out_of_range("x"))));
    EXPECT_FALSE(isProgramError(FormatException(QStringLiteral("m"))));
    EXPECT_FALSE(isProgramError(GeneralException(QStringLiteral("m"))));
    EXPECT_FALSE(isProgramError(NetworkError(QStringLiteral("m"))));
    try {
        // An object that is opened and not closed makes the parser throw. The next line runs only
        // if it did not, and then reports what was parsed.
        const auto parsed = nlohmann::json::parse("{");
        ADD_FAILURE() << parsed.dump();
    } catch (const std::exception &e) {
        EXPECT_FALSE(isProgramError(e)); // text that is not JSON is an exception
    }
}

} // namespace
