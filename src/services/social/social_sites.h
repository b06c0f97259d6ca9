#pragma once

// The hosts of the sites the social-media service reads, in one place: the host table that maps a
// link to its platform word, and the web, API and media hosts each site reader talks to. Tests never
// change these; they point HttpClient's host override (and the hidden pages' resolver) at fake sites
// on 127.0.0.1.

#include <QList>
#include <QPair>
#include <QString>

namespace zorbel::social::sites {

// The host table: (host without "www.", platform word), in table order.
const QList<QPair<QString, QString>> &hostTable();

// The platform word of a host (lower case, one leading "www." already cut): an exact key of the
// table, else the first key in table order the host ends with after a ".", else none (empty).
QString platformForHost(const QString &host);

// The main web hosts of the table's sites (without "www.").
inline constexpr char kFacebook[] = "facebook.com";
inline constexpr char kTikTok[] = "tiktok.com";
inline constexpr char kInstagram[] = "instagram.com";
inline constexpr char kThreadsNet[] = "threads.net";
inline constexpr char kThreadsCom[] = "threads.com";
inline constexpr char kVimeo[] = "vimeo.com";
inline constexpr char kDailymotion[] = "dailymotion.com";
inline constexpr char kTwitter[] = "twitter.com";
inline constexpr char kX[] = "x.com";
inline constexpr char kReddit[] = "reddit.com";
inline constexpr char kStreamable[] = "streamable.com";
inline constexpr char kRumble[] = "rumble.com";
inline constexpr char kOdysee[] = "odysee.com";
inline constexpr char kBilibili[] = "bilibili.com";
inline constexpr char kTwitch[] = "twitch.tv";
inline constexpr char kImgur[] = "imgur.com";
inline constexpr char kPinterest[] = "pinterest.com";
inline constexpr char kSnapchat[] = "snapchat.com";
inline constexpr char kSoundCloud[] = "soundcloud.com";

// The media CDNs whose addresses the hidden-page sniffer takes for video.
inline constexpr char kFacebookMediaCdn[] = "fbcdn.net";
inline constexpr char kInstagramMediaCdn[] = "cdninstagram.com";

} // namespace zorbel::social::sites
