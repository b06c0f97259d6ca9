#pragma once

// The in-app browser's page scripts and what the host does with their messages.
//
// Two scripts run at the creation of every top document, in QtWebEngine's isolated application
// world (the page's own scripts cannot see that world's globals nor the web channel):
//   - the sniff script reports the URLs of resources and media elements the page loads, each once
//     per document, as {"__zorbelSniff": true, "url": ...};
//   - the click script catches a primary click on a link to a downloadable file before the page
//     sees it and posts {"__zorbelDownload": true, "url": <absolute href>, "name": <download attr>};
//     only when the post went through is the click stopped.
// Both post through window.__zorbelPost, which the bridge script (after qwebchannel.js) defines in
// that same world over the channel object "zorbelHost".
//
// The host's handler turns one message into nothing, a download request or a media URL. Only
// http and https URLs are accepted from a page: anything else is dropped here.

#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <string_view>

namespace zorbel::browser {

// The downloadable extensions, in this order; one list for the click script and for the rule on
// navigations to a file.
inline constexpr std::array<std::string_view, 22> kDownloadableExtensions = {
    "zip", "rar", "7z",  "exe", "msi",  "iso",  "apk", "pdf",  "mp4", "mkv",  "webm",
    "mp3", "m4a", "flac", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "epub", "torrent"};

// The endings of a media resource, tested in this order.
inline constexpr std::array<std::string_view, 8> kMediaEndings = {".mp4", ".m3u8", ".mpd", ".webm",
                                                                  ".mkv", ".ts",   ".mp3", ".m4a"};

// A message is bounded: a longer one is ignored without being parsed.
inline constexpr qsizetype kMaxMessageBytes = 64 * 1024;

bool isDownloadableExtension(const QString &lowerExtension);

// The media test: the URI path in lower case (the whole text in lower case when it does not parse)
// ends with one of the media endings. Query and fragment play no part.
bool _looksLikeMedia(const QString &text);

// An absolute http or https URL with a host.
bool isWebUrl(const QString &text);

// A navigation to a file: the path's text after its last "." (lower case) is a downloadable
// extension. "/files/a.zip/" and "/get?f=a.zip" are not.
bool isFileNavigation(const QString &url);

struct BrowserMessage {
    enum class Kind { download, media };
    Kind kind;
    QString url;
    std::optional<QString> name; // a download's proposed file name
};

// The host side of one posted message (a JSON text): not an object, not one of the two kinds, a
// download without a non-empty string url, a sniff that fails the media test, or a URL that is not
// http(s): nothing.
std::optional<BrowserMessage> handleMessage(const QString &json);

// The scripts, in the order they are added to a view: the channel library (qwebchannel.js), the
// bridge that defines window.__zorbelPost, the sniff script, the click script.
QString webChannelScript();
QString bridgeScript();
QString sniffScript();
// The click script: the downloadable extensions, each in single quotes and joined by commas, stand
// as the initial contents of a string set at its head. Built once.
QString _downloadClickJs();

} // namespace zorbel::browser
