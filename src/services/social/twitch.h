#pragma once

// Twitch: a past broadcast (a link "twitch.tv/videos/<number>") becomes one HLS format built from
// a playback access token; a clip becomes one MP4 format per quality, each address signed with the
// clip's token. Both speak to the site's GraphQL endpoint with the web player's client id
// (ReaderSettings::twitchClientId).

#include <QString>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchTwitchVod(FetchContext &ctx, QString url);
QCoro::Task<VideoInfo> fetchTwitchClip(FetchContext &ctx, QString url);

// The query of the past broadcast's details, the id standing in double quotes inside it.
QString twitchVodMetadataQuery(const QString &vodId);

} // namespace zorbel::social
