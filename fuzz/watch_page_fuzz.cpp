// The watch page of the YouTube client: the HTML parser and selectors, the page's checks, its
// player configuration, the embedded player response and initial data, the like counts and the
// cookies of a set-cookie text.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "core/app_error.h"
#include "youtube_client/common/html_document.h"
#include "youtube_client/reverse_engineering/pages/watch_page.h"

using namespace zorbel;

namespace {

template <typename F>
void attempt(F f) {
    try {
        f();
    } catch (const ZorbelError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    attempt([&] {
        const auto page = WatchPage::parse(text, WatchPage::parseCookies(text));
        (void)page->cookieString();
        (void)page->isOk();
        (void)page->isVideoAvailable();
        attempt([&] { (void)page->ytCfg(); });
        attempt([&] { (void)page->playerResponse().videoTitle(); });
        attempt([&] {
            const auto &data = page->initialData();
            attempt([&] { (void)data.getMusicData(); });
        });
        attempt([&] { (void)page->videoLikeCount(); });
        attempt([&] { (void)page->videoDislikeCount(); });
        const HtmlDocument &doc = page->root();
        (void)doc.outerHtml();
        for (const char *selector : {"body span", "div#player.main", "meta[content]", "[id='x']", ".a.b"}) {
            const HtmlElement found = doc.querySelector(QString::fromLatin1(selector));
            if (found) {
                (void)found.text();
                (void)found.outerHtml();
                (void)found.attribute(QStringLiteral("id"));
            }
        }
    });
    return 0;
}
