#pragma once

// SoundCloud: a track link becomes one audio format through the site's public API. The API wants
// the client id of the site's web client: the one found earlier in this run, else the configured
// one (ReaderSettings::soundCloudClientId); a refused id is dropped and a current one is read out
// of the site's own scripts. The id that works is remembered for the rest of the run.

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "models/video_info.h"
#include "services/social/social_fetch.h"

namespace zorbel::social {

QCoro::Task<VideoInfo> fetchSoundCloud(FetchContext &ctx, QString url);

// The client id remembered in this run: none at start; set by a scrape that finds one and by the
// first resolve the API does not refuse; dropped when the API refuses it.
std::optional<QString> rememberedSoundCloudClientId();
// Tests: puts the remembered id in place (none forgets it).
void setRememberedSoundCloudClientIdForTesting(std::optional<QString> id);

// The remembered id, else one read out of the scripts of the site's home page (remembered when
// found), else none. Never fails.
QCoro::Task<std::optional<QString>> scrapeSoundCloudClientId(FetchContext &ctx);

// The script addresses of the home page on the site's asset host, repeats dropped, in page order
// (at most 64).
QStringList soundCloudScriptUrls(const QString &homePage);
// The client id a script of the web client names, or none.
std::optional<QString> soundCloudClientIdIn(const QString &script);

// The link with its scheme and host made "https://" and the bare main domain, for a link of the
// main domain or its "m.", "www." and "on." sub-domains.
QString canonicalSoundCloudLink(const QString &url);

} // namespace zorbel::social
