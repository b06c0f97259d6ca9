#pragma once

// The web features of the program (the in-app browser, the in-page fetcher of the HLS engine, the
// hidden-page sniffer of the site readers) run on QtWebEngine, whose libraries take some 20 MiB of
// memory from the moment they are mapped. The program therefore does not link the web library:
// it is a module of its own (zorbel-web.so, web/web_parts.h), loaded on the first use of one of
// those features. Until then stand-ins hold their places in the engine and in the settings'
// browser session; each loads the module when it is first called and then hands on to it.
//
// Where the module cannot be loaded (a missing or damaged file), the web features say so instead:
// opening the browser shows error() (webModuleFailedFmt), the sniffer finds nothing and the HLS
// engine fetches with its own client, as in a program without the web library.
//
// The module is looked for next to the program (the build tree), then in ../lib/zorbel beside the
// program's folder (installed).

#include <QString>
#include <QStringList>

namespace zorbel {

namespace web {
class WebParts;
}

class WebModule {
public:
    static constexpr const char *kFileName = "zorbel-web.so";

    // What QtWebEngine needs before the application object is made, without loading it: where the
    // windows draw with OpenGL, contexts shared with the web engine's (the application then makes
    // the global share context) and an OpenGL or Vulkan Qt Quick; the sandbox off for root, whom
    // QtWebEngine refuses otherwise.
    static void prepare();
    // Installs the stand-ins (the engine's page fetcher factory and sniffer, the browser session's
    // profile clearing and loading).
    static void installStandIns();

    // Loads the module unless it is loaded; true once it is. A failure is tried again at the next
    // use (the file may have been put back). On the application's thread only (QtWebEngine lives
    // there).
    static bool load();
    static bool loaded();
    // Why the last load failed, as the user reads it ("" when it did not fail).
    static QString error();
    // The module's parts; null until it is loaded.
    static web::WebParts *parts();

    // The files tried, in order.
    static QStringList candidates();
    // Tests: try these instead (empty for the usual places).
    static void setCandidatesForTests(QStringList files);
};

} // namespace zorbel
