/*
 * Fetches a video's watch page, rejects a broken or unavailable one, and reads counts, music
 * cards, cookies and player data out of it. Each attempt made through retry downloads the page,
 * parses it together with its cookies and checks it before anyone sees it. The embedded JSON
 * objects are decoded at first use and kept in the page, so the references handed out live as long
 * as the page does. A read that throws stores nothing, and the next call tries again. Like and
 * dislike counts prefer the initial data and fall back to searching the HTML.
 */
#include "youtube_client/reverse_engineering/pages/watch_page.h"

#include <QRegularExpression>

#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/exceptions/video_unavailable_exception.h"
#include "youtube_client/extensions/helpers_extension.h"
#include "youtube_client/retry.h"
#include "youtube_client/youtube_client_settings.h"

namespace zorbel {

// ---- initial data ----------------------------------------------------------------------------

namespace {

// The first element of a list that is an object with a non-null `key`.
const ParsedJson *firstWith(const ParsedJson *list, const char *key) {
    // A null list is accepted so that the result of getJsonList can be passed in unchecked. The
    // returned pointer leads into the list and is valid only while the owning JSON object lives.
    if (!list) return nullptr;
    for (const ParsedJson &e : *list)
        if (e.is_object() && e.contains(key) && !e.at(key).is_null()) return &e;
    return nullptr;
}

// Separators and words are dropped before parsing, so "1,234 likes" gives 1234. Text without a
// digit gives absent, not 0, which lets WatchPage::_count go on to its other sources.
std::optional<qint64> digitsOf(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    const QString digits = stripNonDigits(*text);
    if (digits.isEmpty()) return std::nullopt;
    return parseInteger(digits);
}

// The top-level buttons of the primary info, or null.
const ParsedJson *topLevelButtons(const ParsedJson &root) {
    // A root without "contents" ends the search here, and each later step likewise gives null when
    // its part is missing.
    if (!root.is_object() || !root.contains("contents")) return nullptr;
    const ParsedJson *contents = getJsonList(root, QStringLiteral("contents/twoColumnWatchNextResults/results/results/contents"));
    const ParsedJson *primary = firstWith(contents, "videoPrimaryInfoRenderer");
    if (!primary) return nullptr;
    return getJsonList(*primary, QStringLiteral("videoPrimaryInfoRenderer/videoActions/menuRenderer/topLevelButtons"));
}

const QString kToggleLabel = QStringLiteral("toggleButtonRenderer/defaultText/accessibility/accessibilityData/label");

} // namespace

WatchPageInitialData::WatchPageInitialData(ParsedJson root) : InitialData(std::move(root)) {}

std::optional<qint64> WatchPageInitialData::likesCount() const {
    // The outer optional says whether the look-up was done, the inner one whether a count was
    // found. A missing count is thus remembered too and not searched for again. The cache sits
    // behind a shared pointer, so copies of this object fill it for each other.
    if (!_counts->likes) _counts->likes = _getLikes();
    return *_counts->likes;
}

std::optional<qint64> WatchPageInitialData::disLikesCount() const {
    if (!_counts->dislikes) _counts->dislikes = _getDislikes();
    return *_counts->dislikes;
}

std::optional<qint64> WatchPageInitialData::_getLikes() const {
    const ParsedJson *buttons = topLevelButtons(root());
    if (!buttons) return std::nullopt;
    std::optional<QString> text;
    // Element 0 may be read only if the list has one. The newer segmented button is looked for in
    // that first place alone.
    if (!buttons->empty())
        text = getJson<QString>((*buttons)[0], QStringLiteral("segmentedLikeDislikeButtonViewModel/likeButtonViewModel/likeButtonViewModel/"
                                                              "toggleButtonViewModel/toggleButtonViewModel/defaultButtonViewModel/"
                                                              "buttonViewModel/accessibilityText"));
    // Fallback to the first toggle button, whose accessibility label holds the count.
    if (!text) {
        if (const ParsedJson *toggle = firstWith(buttons, "toggleButtonRenderer")) text = getJson<QString>(*toggle, kToggleLabel);
    }
    return digitsOf(text);
}

std::optional<qint64> WatchPageInitialData::_getDislikes() const {
    const ParsedJson *buttons = topLevelButtons(root());
    if (!buttons) return std::nullopt;
    // Dislikes are found by position: the second button that has a toggleButtonRenderer. Other
    // buttons and null renderers are not counted, so in the order toggle, other, toggle the third
    // element is read. If that one has no label the result is absent; the search does not go on.
    int seen = 0;
    for (const ParsedJson &b : *buttons) {
        if (!b.is_object() || !b.contains("toggleButtonRenderer") || b.at("toggleButtonRenderer").is_null()) continue;
        if (++seen == 2) return digitsOf(getJson<QString>(b, kToggleLabel));
    }
    return std::nullopt;
}

// Walks from the engagement panels down to the cards of the description. A missing level on the
// way gives absent, whereas a card list in which no card has a videoAttributeViewModel gives an
// empty list.
std::optional<QList<MusicData>> WatchPageInitialData::getMusicData() const {
    const ParsedJson *panels = getJsonList(root(), QStringLiteral("engagementPanels"));
    if (!panels) return std::nullopt;
    const ParsedJson *panel = nullptr;
    for (const ParsedJson &p : *panels) {
        if (!p.is_object() || !p.contains("engagementPanelSectionListRenderer") || p.at("engagementPanelSectionListRenderer").is_null()) continue;
        // A panel without an identifier yields an absent optional, which compares unequal to the
        // text, so it is simply passed over.
        if (getJson<QString>(p, QStringLiteral("engagementPanelSectionListRenderer/panelIdentifier")) ==
            QStringLiteral("engagement-panel-structured-description")) {
            panel = &p;
            // Only the first panel with this identifier is used, even if it turns out to hold no
            // card list.
            break;
        }
    }
    if (!panel) return std::nullopt;
    const ParsedJson *items =
        getJsonList(*panel, QStringLiteral("engagementPanelSectionListRenderer/content/structuredDescriptionContentRenderer/items"));
    const ParsedJson *item = firstWith(items, "horizontalCardListRenderer");
    if (!item) return std::nullopt;
    const ParsedJson *cards = getJsonList(*item, QStringLiteral("horizontalCardListRenderer/cards"));
    if (!cards) return std::nullopt;
    QList<MusicData> out;
    for (const ParsedJson &card : *cards) {
        const ParsedJson *model = getJsonMap(card, QStringLiteral("videoAttributeViewModel"));
        if (!model) continue;
        const auto imageText = getJson<QString>(*model, QStringLiteral("image/sources/0/url"));
        // Each of the four values may be absent on its own; a card is still added when some are
        // missing.
        out << MusicData(getJson<QString>(*model, QStringLiteral("secondarySubtitle/content")), getJson<QString>(*model, QStringLiteral("subtitle")),
                         imageText ? toUri(*imageText) : std::nullopt, getJson<QString>(*model, QStringLiteral("title")));
    }
    return out;
}

// ---- the page --------------------------------------------------------------------------------

WatchPage::WatchPage(std::shared_ptr<HtmlDocument> root, Cookies cookies)
    : YoutubePage<WatchPageInitialData>(std::move(root), [](ParsedJson &&object) { return WatchPageInitialData(std::move(object)); }),
      _cookies(std::move(cookies)) {}

// The id is inserted without escaping, so it must consist of characters that are valid in a query.
// The language setting hl=en matters to the count patterns below, which look for the English words
// "likes" and "dislikes".
QString WatchPage::watchUrl(const QString &videoId) {
    return YoutubeClientSettings::mainSiteOrigin() + QStringLiteral("/watch?v=") + videoId +
           QStringLiteral("&bpctr=9999999999&has_verified=1&hl=en");
}

QCoro::Task<std::shared_ptr<WatchPage>> WatchPage::get(std::shared_ptr<YoutubeHttpClient> httpClient, QString videoId) {
    // The lambda holds its own copies of the client and the id, because this function returns the
    // task at once and its parameters are gone by the time a later attempt runs.
    return retry(httpClient, [httpClient, videoId]() { return _attempt(httpClient, videoId); });
}

QCoro::Task<std::shared_ptr<WatchPage>> WatchPage::_attempt(std::shared_ptr<YoutubeHttpClient> httpClient, QString videoId) {
    const HttpHeaderList headers = {
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/96.0.4664.18 Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", "en-us,en;q=0.5"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Cookie", "PREF=hl=en&tz=UTC; SOCS=CAI; GPS=1"},
    };
    auto fetching = httpClient->get(QUrl(watchUrl(videoId)), headers, true);
    const YoutubeResponse response = co_await std::move(fetching);
    const QString setCookie = response.header(QStringLiteral("set-cookie"));
    // Only a null string fails; an empty header value goes on to parseCookies.
    if (setCookie.isNull()) throw MissingValueError(QStringLiteral("The watch page response has no \"set-cookie\" header"));
    std::shared_ptr<WatchPage> page = parse(response.text(), parseCookies(setCookie));
    // This check has to come before the availability check. A damaged page may lack the og:url
    // element as well, and in the other order it would be reported as an unavailable video, which
    // is not retried.
    if (!page->isOk()) throw TransientFailureException(QStringLiteral("Video watch page is broken."));
    if (!page->isVideoAvailable()) throw VideoUnavailableException::unavailable(VideoId(videoId));
    co_return page;
}

WatchPage::Cookies WatchPage::parseCookies(const QString &setCookie) {
    Cookies cookies;
    auto set = [&cookies](const QString &name, const QString &value) {
        // A repeated name replaces the earlier value but keeps its place, which preserves the
        // insertion order. The fixed PREF, SOCS and GPS values are set after the loop and so win
        // over values from the response.
        for (auto &c : cookies)
            if (c.first == name) {
                c.second = value;
                return;
            }
        cookies.append({name, value});
    };
    // A cookie starts at the beginning or right after a comma and must end with ";". The comma
    // inside "Expires=Wed, 01 ..." starts none, because a space and not a word character follows
    // it. From "AB=x; Path=/,CD=y; Path=/" this takes AB=x and CD=y. A name needs at least two
    // characters.
    static const QRegularExpression pattern(QStringLiteral("(?:^|,)(\\w.+?)=(.*?);"));
    for (auto it = pattern.globalMatch(setCookie); it.hasNext();) {
        const auto m = it.next();
        set(m.captured(1), m.captured(2));
    }
    set(QStringLiteral("PREF"), QStringLiteral("hl=en"));
    set(QStringLiteral("SOCS"), QStringLiteral("CAI"));
    set(QStringLiteral("GPS"), QStringLiteral("1"));
    return cookies;
}

std::shared_ptr<WatchPage> WatchPage::parse(const QString &text, Cookies cookies) {
    return std::make_shared<WatchPage>(HtmlDocument::parse(text), std::move(cookies));
}

bool WatchPage::isOk() const {
    const HtmlElement body = root().body();
    // The element is tested first, so the search for "#player" runs only inside a body that
    // exists.
    return body && root().querySelector(QStringLiteral("#player"), body);
}

bool WatchPage::isVideoAvailable() const { return bool(root().querySelector(QStringLiteral("meta[property=\"og:url\"]"))); }

const ParsedJson &WatchPage::ytCfg() const { return _getYtCfg(); }

namespace {

// \s of the pattern: ASCII white space.
bool isBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r';
}

} // namespace

std::optional<QString> WatchPage::ytCfgText(const QString &html) {
    // The first match of ytcfg\.set\s*\(\s*({.+?})\s*\)\s*; found in one pass. Tried by the
    // pattern engine, every "ytcfg.set({" would scan on to the end of its line, which many of them
    // on one long line turn into the square of its length.
    const qsizetype n = html.size();
    const QChar *text = html.constData();
    // The first "}" at or after each position that `\s*\)\s*;` follows; n when none.
    std::vector<qsizetype> closing;
    auto closingAt = [&](qsizetype from) {
        // The tables are built when the first candidate needs them and then answer each query with
        // one look-up. That keeps the whole search linear however many candidates there are.
        if (closing.empty()) {
            closing.assign(std::size_t(n) + 1, n);
            // Both tables have n + 1 places, the last holding n for "none", so the look-ups at i +
            // 1 need no bounds check of their own.
            std::vector<qsizetype> solid(std::size_t(n) + 1, n); // the first non-blank at or after each position
            for (qsizetype i = n - 1; i >= 0; --i) {
                solid[std::size_t(i)] = isBlank(text[i]) ? solid[std::size_t(i) + 1] : i;
            }
            // Runs from the end so that each place can take over the answer of the one after it.
            // In "{a} );" the brace at 2 is followed by ")" at 4 and ";" at 5, so places 0 to 2
            // hold 2 and the later ones hold 6, the text's length.
            for (qsizetype i = n - 1; i >= 0; --i) {
                bool ok = false;
                if (text[i] == QLatin1Char('}')) {
                    const qsizetype paren = solid[std::size_t(i) + 1];
                    if (paren < n && text[paren] == QLatin1Char(')')) {
                        const qsizetype semicolon = solid[std::size_t(paren) + 1];
                        ok = semicolon < n && text[semicolon] == QLatin1Char(';');
                    }
                }
                closing[std::size_t(i)] = ok ? i : closing[std::size_t(i) + 1];
            }
        }
        return closing[std::size_t(from)];
    };
    qsizetype lineEnd = -1; // the first line feed after the current start, kept while starts stay before it
    const QString head = QStringLiteral("ytcfg.set");
    for (qsizetype at = html.indexOf(head); at >= 0; at = html.indexOf(head, at + 1)) {
        qsizetype i = at + head.size();
        while (i < n && isBlank(text[i])) ++i;
        if (i >= n || text[i] != QLatin1Char('(')) continue;
        ++i;
        while (i < n && isBlank(text[i])) ++i;
        if (i >= n || text[i] != QLatin1Char('{')) continue;
        const qsizetype open = i;
        // Candidates come in rising order, so the line end found for one also serves the others on
        // that line. It is searched again only once a candidate lies beyond it.
        if (lineEnd <= open) {
            lineEnd = html.indexOf(QLatin1Char('\n'), open);
            if (lineEnd < 0) lineEnd = n;
        }
        // "{", at least one character but a line feed, then the first "}" that the rest follows.
        if (open + 2 >= lineEnd) continue;
        // Starting two places on leaves at least one character between the braces, so the closing
        // brace of "{}" is not accepted for its own opening one.
        const qsizetype close = closingAt(open + 2);
        // One comparison rejects two cases: a brace on a later line, and none at all, where the
        // value is n and lineEnd is at most n. Only the object has to stay on one line; the ")"
        // and ";" after it may follow on later ones.
        if (close < lineEnd) return html.mid(open, close - open + 1);
    }
    return std::nullopt;
}

const ParsedJson &WatchPage::_getYtCfg() const {
    if (!_ytCfg) {
        // The text searched is the parsed document written out again, not the response as it was
        // received.
        const std::optional<QString> found = ytCfgText(root().outerHtml());
        if (!found) throw MissingValueError(QStringLiteral("The watch page has no player configuration"));
        const QByteArray bytes = found->toUtf8();
        ParsedJson decoded = parseOutsideJson(bytes, "The player configuration");
        if (!decoded.is_object())
            throw WrongTypeError(QStringLiteral("Invalid type: %1 should be Map<String, dynamic>").arg(jsonTypeName(decoded)));
        _ytCfg = std::move(decoded);
    }
    return *_ytCfg;
}

QString WatchPage::cookieString() const {
    QStringList parts;
    // Names and values are joined without encoding, and a value may itself contain "=". PREF with
    // hl=en followed by GPS with 1 gives "PREF=hl=en; GPS=1".
    for (const auto &c : _cookies) parts << c.first + QLatin1Char('=') + c.second;
    return parts.join(QStringLiteral("; "));
}

const PlayerResponse &WatchPage::getInitialPlayerResponse() const {
    // Decoded once from the script that assigns the variable. The second function only builds the
    // exception for the case that no script does.
    if (!_playerResponse) {
        _playerResponse = extractGenericData(
            scriptTexts(), {QStringLiteral("var ytInitialPlayerResponse = ")}, [](ParsedJson &&object) { return PlayerResponse(std::move(object)); },
            []() {
                return TransientFailureException(
                    QStringLiteral("Failed to retrieve initial player response, please report this to the project GitHub page."));
            });
    }
    return *_playerResponse;
}

// Tries the sources in order: the initial data, the first match of the pattern in the HTML, the
// text of the button with the given class, and finally 0. A result of 0 can therefore also mean
// that no count was found.
qint64 WatchPage::_count(std::optional<qint64> fromInitialData, const QString &pattern, const QString &buttonClass) const {
    if (fromInitialData) return *fromInitialData;
    const QRegularExpression re(pattern);
    QString digits;
    if (const auto m = re.match(root().outerHtml()); m.hasMatch()) digits = stripNonDigits(m.captured(1));
    // The button is consulted only if the pattern gave no digits. A label of "1,234 likes" ends
    // the search with 1234.
    if (digits.isEmpty()) {
        if (const HtmlElement button = root().querySelector(QLatin1Char('.') + buttonClass)) digits = stripNonDigits(button.text());
    }
    if (digits.isEmpty()) digits = QStringLiteral("0");
    return parseInteger(digits);
}

// The fallbacks cover a count missing from the initial data, not missing initial data: in that
// case initialData() throws before _count runs.
qint64 WatchPage::videoLikeCount() const {
    return _count(initialData().likesCount(), QStringLiteral("\"label\"\\s*:\\s*\"([\\d,\\.]+) likes\""),
                  QStringLiteral("like-button-renderer-like-button"));
}

qint64 WatchPage::videoDislikeCount() const {
    // The pattern wants the number, one space and then the word, so it can't pick up a "likes"
    // label, nor can the other pattern pick up this one.
    return _count(initialData().disLikesCount(), QStringLiteral("\"label\"\\s*:\\s*\"([\\d,\\.]+) dislikes\""),
                  QStringLiteral("like-button-renderer-dislike-button"));
}

} // namespace zorbel
