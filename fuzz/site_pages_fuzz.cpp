// Pages of the smaller social sites, read whole by their readers: Pinterest's pin page, Snapchat's
// ld+json scripts, Telegram's embed page, Odysee's embed page and SoundCloud's home page and
// scripts; and the link rewrites of Odysee and SoundCloud.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/app_error.h"
#include "services/social/odysee.h"
#include "services/social/pinterest.h"
#include "services/social/snapchat.h"
#include "services/social/soundcloud.h"
#include "services/social/telegram.h"

using namespace zorbel;
using namespace zorbel::social;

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
    const QString link = QStringLiteral("https://www.pinterest.com/pin/1/");
    attempt([&] { (void)readPinterestPage(text, link); });
    attempt([&] { (void)readSnapchatPage(text, link); });
    attempt([&] { (void)readTelegramEmbedPage(text, QStringLiteral("channel"), QStringLiteral("1")); });
    attempt([&] { (void)readOdyseeEmbedPage(text, link); });
    attempt([&] {
        if (soundCloudScriptUrls(text).size() > 64) std::abort();
        if (const auto id = soundCloudClientIdIn(text); id && id->size() != 32) std::abort();
    });
    attempt([&] {
        (void)odyseeEmbedUrl(text);
        (void)canonicalSoundCloudLink(text);
    });
    return 0;
}
