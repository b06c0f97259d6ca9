/*
 * Maps a host to its platform word through a fixed table. The table is written as one row per
 * group of hosts and flattened once, on first use, into host and word pairs that platformForHost
 * scans in order. An exact match is tried over the whole table before sub-domains are considered.
 */
#include "services/social/social_sites.h"

namespace zorbel::social::sites {

const QList<QPair<QString, QString>> &hostTable() {
    // The same word may stand in several rows, as "og" does, because the lookup goes by host. A
    // new site needs a row here, and a reader in the service's table unless its Open Graph tags
    // are enough.
    static const QList<QPair<QString, QString>> table = [] {
        // (platform word, hosts of its row), rows and hosts in table order.
        const QList<QPair<const char *, QList<const char *>>> rows = {
            {"facebook", {"facebook.com", "m.facebook.com", "web.facebook.com", "fb.watch", "fb.com"}},
            {"tiktok", {"tiktok.com", "vm.tiktok.com", "vt.tiktok.com"}},
            {"instagram", {"instagram.com", "instagr.am"}},
            {"threads", {"threads.net", "threads.com"}},
            {"vimeo", {"vimeo.com", "player.vimeo.com"}},
            {"dailymotion", {"dailymotion.com", "dai.ly"}},
            {"twitter", {"twitter.com", "x.com", "t.co"}},
            {"reddit", {"reddit.com", "old.reddit.com", "redd.it"}},
            {"streamable", {"streamable.com"}},
            {"rumble", {"rumble.com"}},
            {"odysee", {"odysee.com", "lbry.tv"}},
            {"bilibili", {"bilibili.com", "b23.tv"}},
            {"twitch", {"twitch.tv", "clips.twitch.tv"}},
            {"og", {"ted.com", "ok.ru", "vk.com", "coub.com", "gfycat.com"}},
            {"imgur", {"imgur.com"}},
            {"og", {"medal.tv", "kick.com", "trovo.live"}},
            {"pinterest", {"pinterest.com", "pin.it"}},
            {"snapchat", {"snapchat.com"}},
            {"telegram", {"t.me", "telegram.me"}},
            {"soundcloud", {"soundcloud.com", "m.soundcloud.com", "on.soundcloud.com"}},
        };
        QList<QPair<QString, QString>> out;
        for (const auto &row : rows)
            for (const char *host : row.second) out.append({QString::fromLatin1(host), QString::fromLatin1(row.first)});
        return out;
    }();
    return table;
}

QString platformForHost(const QString &host) {
    if (host.isEmpty()) return {};
    for (const auto &entry : hostTable())
        if (host == entry.first) return entry.second;
    // The character before the matched ending must be a dot. For "music.vimeo.com" (15 characters)
    // and "vimeo.com" (9), index 15 - 9 - 1 = 5 is the dot, so it matches; "netflix.com" ends with
    // "x.com" but has "i" there and does not. The size test comes first so that the index cannot
    // be negative.
    for (const auto &entry : hostTable())
        if (host.size() > entry.first.size() && host.endsWith(entry.first) &&
            host.at(host.size() - entry.first.size() - 1) == u'.')
            return entry.second;
    return {};
}

} // namespace zorbel::social::sites
