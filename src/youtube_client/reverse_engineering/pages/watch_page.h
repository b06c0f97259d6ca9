#pragma once

// The watch page of a video: fetched and checked by get(), then read lazily: the player
// configuration (ytCfg), the cookies for the player request, the embedded player response, the
// initial data with the music cards and the like and dislike counts.

#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "youtube_client/reverse_engineering/models/youtube_page.h"
#include "youtube_client/reverse_engineering/player/player_response.h"
#include "youtube_client/reverse_engineering/youtube_http_client.h"
#include "youtube_client/videos/music_data.h"

namespace zorbel {

// The initial data of a watch page.
class WatchPageInitialData : public InitialData {
public:
    explicit WatchPageInitialData(ParsedJson root);

    // The like count of the primary info's like button; absent when the data has none.
    std::optional<qint64> likesCount() const;
    // The count of the second toggle button; absent when there are fewer than two.
    std::optional<qint64> disLikesCount() const;
    // The cards of the description's music section; absent when there is no such section.
    std::optional<QList<MusicData>> getMusicData() const;

private:
    std::optional<qint64> _getLikes() const;
    std::optional<qint64> _getDislikes() const;

    struct Counts {
        std::optional<std::optional<qint64>> likes, dislikes;
    };
    std::shared_ptr<Counts> _counts = std::make_shared<Counts>();
};

class WatchPage : public YoutubePage<WatchPageInitialData> {
public:
    // Cookie name -> value, in insertion order.
    using Cookies = QList<QPair<QString, QString>>;

    // GETs the watch page of the 11-character id inside retry(): a page without "#player" fails
    // with TransientFailureException "Video watch page is broken." (retried), one without the
    // og:url meta element with VideoUnavailableException (not retried).
    static QCoro::Task<std::shared_ptr<WatchPage>> get(std::shared_ptr<YoutubeHttpClient> httpClient, QString videoId);
    static std::shared_ptr<WatchPage> parse(const QString &text, Cookies cookies);
    // The cookies of a "set-cookie" text (lines joined with ","), then PREF, SOCS and GPS.
    static Cookies parseCookies(const QString &setCookie);
    static QString watchUrl(const QString &videoId);
    // Group 1 of the first match of ytcfg\.set\s*\(\s*({.+?})\s*\)\s*; in the text, or absent.
    static std::optional<QString> ytCfgText(const QString &html);

    QString className() const override { return QStringLiteral("WatchPage"); }

    bool isOk() const;
    bool isVideoAvailable() const;
    // The object of the page's "ytcfg.set({...});" call (a program error when there is none).
    const ParsedJson &ytCfg() const;
    const Cookies &cookies() const noexcept { return _cookies; }
    QString cookieString() const;
    // Fails with TransientFailureException when the page embeds no player response.
    const PlayerResponse &playerResponse() const { return getInitialPlayerResponse(); }
    const PlayerResponse &getInitialPlayerResponse() const;
    qint64 videoLikeCount() const;
    qint64 videoDislikeCount() const;

    WatchPage(std::shared_ptr<HtmlDocument> root, Cookies cookies);

private:
    static QCoro::Task<std::shared_ptr<WatchPage>> _attempt(std::shared_ptr<YoutubeHttpClient> httpClient, QString videoId);
    const ParsedJson &_getYtCfg() const;
    qint64 _count(std::optional<qint64> fromInitialData, const QString &pattern, const QString &buttonClass) const;

    Cookies _cookies;
    mutable std::optional<ParsedJson> _ytCfg;
    mutable std::optional<PlayerResponse> _playerResponse;
};

} // namespace zorbel
