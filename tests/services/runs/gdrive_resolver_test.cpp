// The Google Drive resolver: its pure helpers by tables, and the resolution against a local server
// that plays the Drive file-content host (direct files, confirmation pages, sign-in pages, probes).

#include "core/clock.h"
#include "core/percent_decode.h"
#include "core/app_error.h"
#include "services/runs/gdrive_fixture.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <QUrlQuery>

#include <string_view>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::GDriveResolve;
using zorbel::test::TestHttpServer;
using zorbel::test::html;
using zorbel::test::queryValue;

namespace {

// Lets the tables tell no value (nullptr) from an empty one: `opt("")` is a string that is present
// but empty, and that does not equal `std::nullopt`.
std::optional<QString> opt(const char *text) {
    if (!text) return std::nullopt;
    return QString::fromUtf8(text);
}

} // namespace

// ---- pure helpers -------------------------------------------------------------------------------

TEST(GDriveId, TableOfLinks) {
    struct Case {
        const char *url;
        const char *id;
    };
    // A query id counts at any length, a path id only from ten characters: 1234567890 is just long
    // enough, "short" is not. The host is compared without regard to case but must match as a
    // whole, so a subdomain of drive.google.com or another Google host gives no id even with a
    // fitting path.
    const Case cases[] = {
        {"https://drive.google.com/open?id=abc", "abc"}, // query id of any length
        {"https://drive.google.com/file/d/1AbCdEfGhIjK_-xyz/view?usp=sharing", "1AbCdEfGhIjK_-xyz"},
        {"https://DRIVE.GOOGLE.COM/file/d/1234567890/view", "1234567890"},
        {"https://drive.google.com/d/abcdefghijk/edit", "abcdefghijk"},
        {"https://drive.google.com/drive/folders/0BxFolderId12345", "0BxFolderId12345"},
        {"https://docs.google.com/uc?export=download&id=XYZ123", "XYZ123"},
        {"https://drive.usercontent.google.com/download?id=Q1&export=download", "Q1"},
        {"https://drive.google.com/file/d/short/view", nullptr}, // path ids have 10 characters or more
        {"https://drive.google.com/about", nullptr},
        // An empty id names no file; a path id still can.
        {"https://docs.google.com/uc?export=download&id", nullptr},
        {"https://drive.google.com/open?id=", nullptr},
        {"https://drive.google.com/file/d/1234567890/view?id=", "1234567890"},
        {"https://mail.google.com/file/d/1234567890abc/view", nullptr},
        {"https://evil.drive.google.com/file/d/1234567890abc/view", nullptr},
        {"https://example.com/file/d/1234567890abc/view?id=x", nullptr},
        {"no link at all", nullptr},
    };
    for (const auto &c : cases) EXPECT_EQ(GDriveResolver::extractGoogleDriveId(c.url), opt(c.id)) << c.url;
}

TEST(GDriveCookies, CollectKeepsPairsAndDropsAttributes) {
    struct Case {
        const char *setCookie; // nullptr: no header
        const char *cookie;
    };
    // Several cookies arrive joined by commas in one header, but a date holds a comma too. The
    // first row must be split before `b=2` and not after "Wed". Only the first `=` parts name from
    // value, so NID keeps `511=xyz`. An attribute standing alone, or a word without `=`, leaves no
    // cookie, and the result is then no value instead of an empty string.
    const Case cases[] = {
        {"a=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT,b=2; HttpOnly", "a=1; b=2"},
        {"NID=511=xyz; Domain=.google.com", "NID=511=xyz"},
        {"Expires=Wed, 21 Oct 2026 07:28:00 GMT", nullptr},
        {"flag; Secure", nullptr},
        // A pair with a line break or another control character is no cookie: it never reaches a header.
        {"a=1\n\nX-Injected: y,b=2", "b=2"},
        {"a=\x01\x7f", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        QMap<QString, QString> headers{{"content-type", "text/html"}};
        // With nullptr the key is left out of the map, while "" stores an empty header. Both rows
        // must give no cookie.
        if (c.setCookie) headers.insert("set-cookie", c.setCookie);
        EXPECT_EQ(GDriveResolver::collectCookies(headers), opt(c.cookie)) << (c.setCookie ? c.setCookie : "(none)");
    }
}

TEST(GDriveCookies, MergeKeepsFirstPlacesAndLaterValues) {
    struct Case {
        const char *first;
        const char *second;
        const char *merged;
    };
    // In the first row `a` keeps its first place but takes the later value 1, `c` stays and `b` is
    // added at the end. The third row loses its spaces, its empty piece, the value without a name
    // and the name without `=`. A name with an empty value, such as `k2=`, stays. When no pair is
    // left the result is no value.
    const Case cases[] = {
        {"a=0; c=3", "a=1; b=2", "a=1; c=3; b=2"},
        {nullptr, "b=2", "b=2"},
        {" a = 1 ;; =x ; y", nullptr, "a=1"},
        {"", "", nullptr},
        {nullptr, nullptr, nullptr},
        {"k=v=w", "k2=", "k=v=w; k2="},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GDriveResolver::mergeCookies(opt(c.first), opt(c.second)), opt(c.merged))
            << (c.first ? c.first : "-") << " + " << (c.second ? c.second : "-");
    // The collected pairs of a response merged after a stored header.
    const QMap<QString, QString> headers{{"set-cookie", "a=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT,b=2; HttpOnly"}};
    EXPECT_EQ(GDriveResolver::mergeCookies(QString("a=0; c=3"), GDriveResolver::collectCookies(headers)), QString("a=1; c=3; b=2"));
}

TEST(GDriveNames, GenericNames) {
    struct Case {
        const char *name;
        bool generic;
    };
    // Case and surrounding spaces do not matter, and of a whole address the last path segment
    // counts without its query, so /a/uc?id=1 is judged as "uc". The word has to be the full name
    // or be followed by an underscore: downloads.zip and "my download" are real names.
    const Case cases[] = {
        {"download", true},   {"uc", true},          {"download_x", true},  {"DOWNLOAD", true},
        {" uc ", true},       {"https://host/a/uc?id=1", true}, {"", true}, {"   ", true},
        {"report.pdf", false}, {"downloads.zip", false}, {"my download", false},
    };
    for (const auto &c : cases) EXPECT_EQ(GDriveResolver::isGenericName(c.name), c.generic) << c.name;
}

TEST(GDriveNames, NameFromContentDisposition) {
    struct Case {
        const char *header;
        const char *id;
        const char *name;
    };
    // A plain `filename` wins over `filename*`, as the second row shows, and it too has its quotes
    // removed and its escapes decoded. A generic or empty name is replaced by "gdrive_" and the
    // first eight characters of the id: ABCDEFGHIJK gives gdrive_ABCDEFGH, and the shorter "abc"
    // is used whole.
    const Case cases[] = {
        {"attachment; filename*=UTF-8''my%20file.pdf", "ABCDEFGHIJK", "my file.pdf"},
        {"attachment; filename=\"report.pdf\"; filename*=UTF-8''other.pdf", "ABCDEFGHIJK", "report.pdf"},
        {"attachment; filename='caf%C3%A9.txt'", "ABCDEFGHIJK", "café.txt"},
        {"attachment; filename=\"download\"", "ABCDEFGHIJK", "gdrive_ABCDEFGH"},
        {"inline; filename=uc", "ABCDEFGHIJK", "gdrive_ABCDEFGH"},
        {"plain.name.bin", "ABCDEFGHIJK", "plain.name.bin"}, // no parameter: the value itself
        {"", "abc", "gdrive_abc"},
    };
    for (const auto &c : cases) EXPECT_EQ(GDriveResolver::gdriveFilename(c.header, c.id), QString::fromUtf8(c.name)) << c.header;
    // A malformed escape or malformed UTF-8 behind the escapes is a failure, not a name.
    EXPECT_THROW(GDriveResolver::gdriveFilename("attachment; filename*=UTF-8''bad%zzname.pdf", "id"), DecodeError);
    // %E9 is a well-formed escape, but that byte followed by "t" is not valid UTF-8, so decoding
    // fails at the second step and not at the first.
    EXPECT_THROW(GDriveResolver::gdriveFilename("attachment; filename=%E9t%E9.txt", "id"), DecodeError);
    EXPECT_THROW(GDriveResolver::gdriveFilename("attachment; filename=trail%4", "id"), DecodeError);
}

TEST(GDriveNames, NameFromPage) {
    struct Case {
        const char *page;
        const char *name;
    };
    // The link text in the size span gives the name with its entities decoded. A title gives it
    // without the "Google Drive" ending, whether a hyphen or an en dash (the three escaped bytes)
    // stands before it and however many spaces it holds. A blank link or a title of nothing but
    // "Google Drive" names no file.
    const Case cases[] = {
        {R"(<span class="uc-name-size"><a href="/open?id=1">Tom &amp; Jerry &#39;99&#39;.mkv</a> (1.2G)</span>)",
         "Tom & Jerry '99'.mkv"},
        {"<html><title>Quarterly report.pdf \xe2\x80\x93 Google Drive</title></html>", "Quarterly report.pdf"},
        {"<title>notes.txt - Google  Drive</title>", "notes.txt"},
        {R"(<span class="uc-name-size"><a href="/x">   </a></span>)", nullptr},
        {"<title>Google Drive</title>", nullptr},
        {"<p>nothing</p>", nullptr},
    };
    for (const auto &c : cases) EXPECT_EQ(GDriveResolver::gdriveNameFromHtml(QString::fromUtf8(c.page)), opt(c.name)) << c.page;
}

TEST(GDriveForm, ActionWithInputsThenIdAndExport) {
    // Each input tests one rule. The submit button has no name and is left out, the second
    // `confirm` replaces the value but keeps the first place, `a&amp;b c` is decoded and then
    // encoded again as `a%26b+c`, and an input without a value gives `empty=`. Tags and attributes
    // match in either case, and the second form is ignored. Since the form has no `id` or
    // `export`, both are added at the end.
    const QString page = R"(<html><form id="download-form" ACTION="https://drive.usercontent.google.com/download?x=1&amp;y=2" method="get">
        <input type="hidden" name="confirm" value="t">
        <input type="submit" value="Download anyway">
        <input type="hidden" name="uuid" value="a&amp;b c">
        <input type="hidden" name="confirm" value="t2">
        <INPUT name="empty">
        </form><form action="https://other/download"><input name="z" value="1"></form></html>)";
    EXPECT_EQ(GDriveResolver::gdriveFormUrl(page, "FILE_ID-1"),
              QString("https://drive.usercontent.google.com/download?x=1&y=2?confirm=t2&uuid=a%26b+c&empty=&id=FILE_ID-1&export=download"));
    // A form that carries id and export itself keeps them where they are.
    const QString full = R"(<form action="/download"><input name="export" value="download"><input name="id" value="zz"></form>)";
    EXPECT_EQ(GDriveResolver::gdriveFormUrl(full, "other"), QString("/download?export=download&id=zz"));
    // Having a form is not enough: one whose action does not lead to a download gives no address,
    // the same as a page without a form.
    EXPECT_EQ(GDriveResolver::gdriveFormUrl(R"(<form action="/upload"><input name="a" value="1"></form>)", "id"), std::nullopt);
    EXPECT_EQ(GDriveResolver::gdriveFormUrl("<p>no form</p>", "id"), std::nullopt);
}

TEST(GDriveLogin, SignInMarkers) {
    struct Case {
        const char *page;
        bool login;
    };
    // One marker is enough to make a page a sign-in page. The last row has to stay false: the
    // virus scan warning is the page that carries the confirmation form, and taking it for a
    // sign-in page would stop the resolution of large files.
    const Case cases[] = {
        {R"(<a href="https://accounts.google.com/ServiceLogin?continue=x">Sign in</a>)", true},
        {"window.location='/accounts/SignIn'", true},
        {R"({"signInUrl": "https://x"})", true},
        {"<h1>You need access</h1>", true},
        {"<button>Request access</button>", true},
        {"Sign in to continue to Google Drive", true},
        {"<h1>Google Drive - Virus scan warning</h1>", false},
    };
    for (const auto &c : cases) EXPECT_EQ(GDriveResolver::looksLikeGdriveLogin(c.page), c.login) << c.page;
}

TEST(PercentDecode, StrictDecoding) {
    // A plus sign stays a plus sign and does not become a space as it would in form data, so `%2B`
    // and `+` both end as "+".
    EXPECT_EQ(percentDecodeStrict("my%20file%2Bx+y.pdf"), QString("my file+x+y.pdf"));
    EXPECT_EQ(percentDecodeStrict("caf%c3%a9"), QString::fromUtf8("café"));
    EXPECT_EQ(percentDecodeStrict(QString::fromUtf8("déjà")), QString::fromUtf8("déjà"));
    // The first three are broken escapes. The last two are proper escapes whose bytes are not
    // UTF-8: %C3 starts a sequence that never goes on, and %FF can start none.
    for (const char *bad : {"%zz", "%", "a%2", "%C3", "%FF%FE"}) EXPECT_THROW(percentDecodeStrict(bad), DecodeError) << bad;
}

// ---- resolution against a local server ----------------------------------------------------------

class GDriveResolution : public GDriveResolve {
protected:
    // Runs the resolution to its end on the event loop. The result is empty when the page offers
    // no way to the file, and failures come out as exceptions. The requests go to whatever
    // `GDriveResolver::sites` holds at the time of the call, which is why some cases change it
    // first.
    std::optional<GDriveResolver::Resolved> resolve(const QString &id, std::optional<QString> cookie = std::nullopt) {
        return runSync(GDriveResolver::resolveGDrive(id, std::move(cookie)));
    }
};

TEST_F(GDriveResolution, SmallPublicFileAnswersDirectlyInOneRequest) {
    server.route("/download", [](const Request &) {
        Response r;
        r.body = QByteArray(1234, 'x');
        r.header("Content-Type", "application/pdf")
            .header("Content-Disposition", "attachment; filename*=UTF-8''my%20file.pdf")
            .header("Set-Cookie", "fresh=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT");
        return r;
    });
    const auto resolved = resolve("smallFile01", QString("sid=7"));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->url, endpoint("smallFile01"));
    EXPECT_EQ(resolved->filename, "my file.pdf");
    EXPECT_EQ(resolved->size, 1234);
    EXPECT_EQ(resolved->cookie, QString("sid=7; fresh=1"));
    // The first answer already is the file, so its headers give name and size and no probe
    // follows.
    ASSERT_EQ(server.requests().size(), 1);
    const Request &first = server.requests().at(0);
    EXPECT_EQ(first.header("Cookie"), "sid=7");
    EXPECT_EQ(first.header("User-Agent"), GDriveResolver::userAgent);
    EXPECT_EQ(queryValue(first, "authuser"), "0");
}

TEST_F(GDriveResolution, ErrorStatusThatIsNotHtmlIsTakenAsTheFile) {
    // The content type decides, not the status: only HTML is read as a page. The four bytes of
    // "gone" become the size, and without a name in the headers the first eight characters of the
    // id are used.
    server.route("/download", [](const Request &) { return Response::text(404, "gone", "application/octet-stream"); });
    const auto resolved = resolve("missingFile9");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->filename, "gdrive_missingF");
    EXPECT_EQ(resolved->size, 4);
    EXPECT_EQ(resolved->cookie, std::nullopt);
    EXPECT_FALSE(server.requests().at(0).hasHeader("Cookie"));
}

TEST_F(GDriveResolution, ConfirmationPageLeadsToTheFormWithSizeFromTheProbe) {
    const QByteArray page = "<html><head><title>Big Video.mp4 - Google Drive</title></head><body>"
                            "<span class=\"uc-name-size\"><a href=\"/open?id=bigFile0001\">Big Video.mp4</a> (940M)</span>"
                            "<form id=\"download-form\" action=\"" + server.url("/download").toUtf8() + "\" method=\"get\">"
                            "<input type=\"hidden\" name=\"confirm\" value=\"t\">"
                            "<input type=\"hidden\" name=\"uuid\" value=\"u-1\"></form></body></html>";
    server.route("/download", [page](const Request &req) {
        // The server tells the two requests apart by `confirm`, which only the address built from
        // the form carries. The first gets the warning page and a cookie, the second gets two
        // bytes of the video.
        if (queryValue(req, "confirm").isEmpty()) return html(page).header("Set-Cookie", "warn=1; Path=/");
        Response r = Response::text(206, "ab", "video/mp4");
        r.header("Content-Range", "bytes 0-1/987654321")
            .header("Content-Disposition", "attachment; filename=\"download\"")
            .header("Set-Cookie", "dl=ok; Secure");
        return r;
    });
    const auto resolved = resolve("bigFile0001", QString("sid=7"));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->url, server.url("/download?confirm=t&uuid=u-1&id=bigFile0001&export=download"));
    // The probe's header says "download", which is a generic name, so the name found on the page
    // stays.
    EXPECT_EQ(resolved->filename, "Big Video.mp4");
    // The total behind the slash in Content-Range, not the two bytes that were sent.
    EXPECT_EQ(resolved->size, 987654321);
    EXPECT_EQ(resolved->cookie, QString("sid=7; warn=1; dl=ok"));
    ASSERT_EQ(server.requests().size(), 2);
    const Request &probe = server.requests().at(1);
    EXPECT_EQ(probe.header("Range"), "bytes=0-1");
    // The stored cookie together with the one the page set. `dl=ok` comes only with the answer to
    // this request, so it appears in the result but not here.
    EXPECT_EQ(probe.header("Cookie"), "sid=7; warn=1");
    EXPECT_EQ(probe.header("User-Agent"), GDriveResolver::userAgent);
}

TEST_F(GDriveResolution, ProbeWithoutAnswerOrWithHtmlLeavesTheSizeOpen) {
    // No name on the page: the header name of a probe that answered, else the fallback.
    struct Case {
        const char *what;
        std::function<Response()> probe;
        std::optional<qint64> size;
        const char *name;
    };
    // The size comes from the total in Content-Range, or else from the length of the body. The
    // 5000 bytes of the third row count as the file, but two bytes are only the piece the probe
    // asked for and say nothing of the whole. The last row keeps its size of 77 although the name
    // cannot be decoded: a bad name in the probe leads to the fallback, while in the first request
    // it fails the resolution.
    const std::vector<Case> cases = {
        {"html probe", [] { return html("<p>quota exceeded</p>"); }, std::nullopt, "gdrive_noNameFi"},
        {"never answers", [] { Response r; r.never = true; return r; }, std::nullopt, "gdrive_noNameFi"},
        {"no content-range, long body",
         [] {
             Response r = Response::text(200, QByteArray(5000, 'z'), "application/zip");
             r.header("Content-Disposition", "attachment; filename=\"pack.zip\"");
             return r;
         },
         5000, "pack.zip"},
        {"no content-range, two bytes", [] { return Response::text(206, "ab", "application/zip"); }, std::nullopt,
         "gdrive_noNameFi"},
        {"malformed header name",
         [] {
             Response r = Response::text(206, "ab", "application/zip");
             r.header("Content-Range", "bytes 0-1/77").header("Content-Disposition", "attachment; filename=%zz");
             return r;
         },
         77, "gdrive_noNameFi"},
    };
    for (const auto &c : cases) {
        // Only the probe that never answers waits out its 20 s limit: one second at twenty times,
        // which leaves the page request (25 s on the clock) more than a second to be answered on
        // a busy machine. The others run on the real clock, their limits mere safety bounds.
        test::VirtualTime time;
        // A new server for each row, so that the count of two requests at the end belongs to that
        // row alone.
        TestHttpServer local;
        // `TearDown` puts the saved sites back, so the address of a server that is gone does not
        // stay behind after the test.
        GDriveResolver::sites.contentOrigin = local.origin();
        const QByteArray page = "<form action=\"" + local.url("/download").toUtf8() + "\"></form>";
        auto probe = c.probe;
        local.route("/download", [page, probe](const Request &req) {
            // The first request has both `export` and `authuser` and gets the page. The address
            // built from the form has `export` but no `authuser`, and so reaches the probe's
            // answer.
            return queryValue(req, "export").isEmpty() || !queryValue(req, "authuser").isEmpty() ? html(page) : probe();
        });
        const auto resolved = runSync(GDriveResolver::resolveGDrive("noNameFile", std::nullopt));
        // A probe that fails or times out must not fail the resolution: the confirmed address is
        // still returned, with the size left open.
        ASSERT_TRUE(resolved.has_value()) << c.what;
        EXPECT_EQ(resolved->url, local.url("/download?id=noNameFile&export=download")) << c.what;
        EXPECT_EQ(resolved->size, c.size) << c.what;
        EXPECT_EQ(resolved->filename, c.name) << c.what;
        // The page and one probe; a probe without an answer is not repeated.
        EXPECT_EQ(local.requests().size(), 2) << c.what;
    }
}

TEST_F(GDriveResolution, SignInPageIsALoginFailureWithTheViewPage) {
    server.route("/download", [](const Request &) {
        return html("<html><a href=\"https://accounts.google.com/ServiceLogin?continue=drive\">Sign in</a></html>");
    });
    try {
        resolve("privateFile1", QString("sid=7"));
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // fails the test as well.
        FAIL() << "no failure";
    } catch (const LoginRequiredError &error) {
        EXPECT_EQ(error.message(), "This site requires you to sign in for the download to work (Google Drive)");
        // Built from the web origin and the file id, not taken from the sign-in link on the page.
        EXPECT_EQ(error.loginUrl(), server.url("/file/d/privateFile1/view"));
    }
}

TEST_F(GDriveResolution, PageWithoutFormOrSignInGivesNothing) {
    server.route("/download", [](const Request &) { return html("<html><h1>Something went wrong</h1></html>"); });
    // Such a page is neither a file nor a request to sign in, so the answer is no result instead
    // of an exception, and no probe is sent.
    EXPECT_EQ(resolve("brokenFile01"), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(GDriveResolution, FailuresOfTheFirstRequestPassOn) {
    server.route("/download", [](const Request &) {
        Response r = Response::text(200, "x", "application/pdf");
        r.header("Content-Disposition", "attachment; filename*=UTF-8''bad%zz.pdf");
        return r;
    });
    // The file itself was answered, but its name holds a broken escape. Unlike in the probe, this
    // error is passed on to the caller.
    EXPECT_THROW(resolve("malformedId1"), DecodeError);

    // From here on the time limit of the request passes on the virtual clock, so the server that
    // never answers does not hold the test up for the full wait.
    test::VirtualTime time;
    TestHttpServer silent;
    silent.route("/download", [](const Request &) { Response r; r.never = true; return r; });
    GDriveResolver::sites.contentOrigin = silent.origin();
    // No answer within the limit and a refused connection are told apart by type: this one is a
    // timeout, the one below a network error.
    EXPECT_THROW(resolve("silentFile01"), TimeoutError);

    GDriveResolver::sites.contentOrigin = "http://127.0.0.1:1"; // nothing listens there
    EXPECT_THROW(resolve("refusedFile1"), NetworkError);
}

TEST_F(GDriveResolution, ConfirmationUrlFromThePageKeepsTheCookieOnTheDriveSite) {
    TestHttpServer elsewhere; // reached as "localhost": another site than 127.0.0.1
    elsewhere.route("/download", [](const Request &) {
        Response r = Response::text(206, "ab", "application/zip");
        r.header("Content-Range", "bytes 0-1/500").header("Set-Cookie", "theirs=1");
        return r;
    });
    // The same machine under another host name, which is enough to make it a different site for
    // cookies.
    const QString offsite = QString("http://localhost:%1/download").arg(elsewhere.port());
    server.route("/download", [offsite](const Request &) {
        // The form has no inputs, so the address followed is its action with only `id` and
        // `export` added. The title supplies the file name, since the probe's answer has none.
        return html("<title>pack.zip - Google Drive</title><form action=\"" + offsite.toUtf8() + "\"></form>");
    });
    const auto resolved = resolve("offsiteFile1", QString("sid=secret"));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->url, offsite + "?id=offsiteFile1&export=download");
    // Neither the stored `sid` nor the other site's `theirs=1` is returned: a cookie in the result
    // would be sent along with the download from that other site.
    EXPECT_EQ(resolved->cookie, std::nullopt);
    // The probe still goes to the other site and its size is used; only the cookie is held back.
    EXPECT_EQ(resolved->size, 500);
    EXPECT_EQ(resolved->filename, "pack.zip");
    ASSERT_EQ(elsewhere.requests().size(), 1);
    EXPECT_FALSE(elsewhere.requests().at(0).hasHeader("Cookie"));

    // Only web addresses are followed: a form that leads to a local file is no confirmation form.
    for (const char *action : {"file:///etc/download", "download.html", "data:text/plain,download"}) {
        server.clearRequests();
        TestHttpServer page;
        page.route("/download", [action](const Request &) {
            return html(QByteArray("<form action=\"") + action + "\"></form>");
        });
        GDriveResolver::sites.contentOrigin = page.origin();
        // All three actions contain "download", so it is the kind of address that rules them out:
        // a local file, a relative name and a data address. The page then counts as one without a
        // form, and the single request below shows that no probe was tried.
        EXPECT_EQ(resolve("localFile001"), std::nullopt) << action;
        EXPECT_EQ(page.requests().size(), 1) << action;
    }
}
