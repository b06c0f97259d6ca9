/*
 * Turns a link into a VideoInfo by way of the platform word of its host. fetchInfo gets the word
 * from platformForUrl, lets readerFor pick a site reader, and awaits that reader, or the Open
 * Graph reader when there is none, with a context built for the one call. The link's path matters
 * in the choice for Twitch alone, where it tells broadcasts from clips. The reader table and the
 * test overrides are function-local statics shared by the whole process, and an override wins over
 * the table. Failures that are not already an AppError are turned into one at the end.
 */
#include "services/social/social_media_service.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/social/bilibili.h"
#include "services/social/dailymotion.h"
#include "services/social/facebook.h"
#include "services/social/imgur.h"
#include "services/social/instagram.h"
#include "services/social/odysee.h"
#include "services/social/pinterest.h"
#include "services/social/reddit.h"
#include "services/social/snapchat.h"
#include "services/social/social_fetch.h"
#include "services/social/social_sites.h"
#include "services/social/soundcloud.h"
#include "services/social/streamable.h"
#include "services/social/telegram.h"
#include "services/social/threads.h"
#include "services/social/tiktok.h"
#include "services/social/twitch.h"
#include "services/social/twitter.h"
#include "services/social/vimeo.h"

namespace zorbel {

namespace {

using Reader = SocialMediaService::Reader;

// The site readers by platform word. A word missing here ("rumble", "og") is read through its
// Open Graph tags. Twitch is chosen in readerFor.
const QHash<QString, Reader> &readers() {
    // The keys "twitch_vod" and "twitch_clip" are not words of the host table, which says "twitch"
    // for both; readerFor makes them up from the link, so renaming one here means renaming it
    // there.
    static const QHash<QString, Reader> table = {
        {QStringLiteral("facebook"), &social::fetchFacebook},
        {QStringLiteral("tiktok"), &social::fetchTikTok},
        {QStringLiteral("instagram"), &social::fetchInstagram},
        {QStringLiteral("threads"), &social::fetchThreads},
        {QStringLiteral("vimeo"), &social::fetchVimeo},
        {QStringLiteral("dailymotion"), &social::fetchDailymotion},
        {QStringLiteral("twitter"), &social::fetchTwitter},
        {QStringLiteral("reddit"), &social::fetchReddit},
        {QStringLiteral("streamable"), social::fetchStreamable},
        {QStringLiteral("bilibili"), social::fetchBilibili},
        {QStringLiteral("twitch_vod"), social::fetchTwitchVod},
        {QStringLiteral("twitch_clip"), social::fetchTwitchClip},
        {QStringLiteral("odysee"), social::fetchOdysee},
        {QStringLiteral("imgur"), social::fetchImgur},
        {QStringLiteral("pinterest"), social::fetchPinterest},
        {QStringLiteral("snapchat"), social::fetchSnapchat},
        {QStringLiteral("telegram"), social::fetchTelegram},
        {QStringLiteral("soundcloud"), social::fetchSoundCloud},
    };
    return table;
}

// Handed out by non-const reference so that _setReaderForTesting can change it; it stays empty
// until then.
QHash<QString, Reader> &testReaders() {
    static QHash<QString, Reader> table;
    return table;
}

// Whether a Twitch link names a past broadcast ("twitch.tv/videos/<digits>"), not a clip.
bool twitchVod(const QString &url) {
    static const QRegularExpression vod(QRegularExpression::escape(QString::fromLatin1(social::sites::kTwitch)) +
                                        QStringLiteral("/videos/\\d+"));
    return vod.match(url).hasMatch();
}

Reader readerFor(const QString &word, const QString &url) {
    // The override is looked up by the host table's word before Twitch is split, so one set for
    // "twitch" takes broadcasts and clips alike.
    if (const auto it = testReaders().constFind(word); it != testReaders().constEnd()) return *it;
    if (word == QLatin1String("twitch")) {
        const auto it = readers().constFind(twitchVod(url) ? QStringLiteral("twitch_vod") : QStringLiteral("twitch_clip"));
        return it == readers().constEnd() ? nullptr : *it;
    }
    // A null result is a normal answer here: it sends fetchInfo to the Open Graph reader.
    const auto it = readers().constFind(word);
    return it == readers().constEnd() ? nullptr : *it;
}

// The failure as the user sees it: "Failed to extract video: " and its text without its first
// "Exception: ".
AppError wrapped(std::exception_ptr failure) {
    QString text = failureText(failure);
    const qsizetype at = text.indexOf(QLatin1String("Exception: "));
    // 11 is the length of "Exception: ", so "Exception: no data" becomes "no data". The cut is
    // made wherever the prefix first stands, and later repeats stay.
    if (at >= 0) text.remove(at, 11);
    return AppError(S::errExtractionFailed() + QStringLiteral(": ") + text);
}

} // namespace

SocialMediaService &SocialMediaService::instance() {
    static SocialMediaService service;
    return service;
}

std::optional<QString> SocialMediaService::platformForUrl(const QString &url) {
    // Strict mode makes a malformed link invalid instead of repairing it. A link without a scheme,
    // such as "vimeo.com/1", parses as a bare path with an empty host and so ends as none further
    // down.
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    QString host = parsed.host().toLower();
    if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
    const QString word = social::sites::platformForHost(host);
    if (word.isEmpty()) return std::nullopt;
    return word;
}

bool SocialMediaService::isSupportedUrl(const QString &url) { return platformForUrl(url).has_value(); }

bool SocialMediaService::_isTwitchVod(const QString &url) { return twitchVod(url); }

SocialMediaService::Reader SocialMediaService::_readerForTesting(const QString &url) {
    const auto word = platformForUrl(url);
    return word ? readerFor(*word, url) : nullptr;
}

void SocialMediaService::_setReaderForTesting(const QString &word, Reader reader) {
    if (reader) testReaders().insert(word, reader);
    else testReaders().remove(word);
}

QCoro::Task<VideoInfo> SocialMediaService::fetchInfo(QString url, std::optional<QString> cookie) {
    const auto word = platformForUrl(url);
    if (!word) throw AppError(S::errUnsupportedUrl());
    // This call's own context: its cookie and its client, gone with the call.
    social::FetchContext ctx(std::move(cookie), url);
    const Reader reader = readerFor(*word, url);
    // Kept outside the try so that the new AppError is thrown after the handlers have ended.
    std::exception_ptr failure;
    try {
        if (reader) {
            // The reader takes ctx by reference and ctx lives in this coroutine's frame, so the
            // task has to be awaited here and not handed back to the caller. Awaiting it inside
            // the try is also what brings its failures to the handlers below.
            auto reading = reader(ctx, url);
            co_return co_await std::move(reading);
        }
        auto reading = social::fetchViaOpenGraph(ctx, url, *word);
        co_return co_await std::move(reading);
    } catch (const AppError &) {
        // A bare rethrow keeps the exception's real type, so callers can still tell a class
        // derived from AppError from a plain one.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    throw wrapped(failure);
}

} // namespace zorbel
