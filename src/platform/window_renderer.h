#pragma once

// How the windows are drawn. Qt Quick draws through OpenGL; where the display has no direct
// rendering (Xvfb, VNC and other remote X servers, a machine or virtual machine without a 3D
// driver), OpenGL is itself a software rasteriser (Mesa's llvmpipe) that costs about 100 MiB of
// memory and a thread per core: two of them, with the context the web engine shares. There Qt
// Quick's own software renderer draws the same screens for a fraction of that, and the process
// loads no OpenGL at all (the in-app browser and the hidden pages then composite in software, as
// Chromium does without a GPU). Elsewhere nothing changes.
//
// The choice is made once in main(), before the application object exists; a renderer the user
// picked through Qt's own variables (QT_QUICK_BACKEND, QSG_RHI_BACKEND, QT_XCB_GL_INTEGRATION)
// is left as it is.

#include <QByteArray>
#include <QByteArrayList>

#include <functional>
#include <optional>

namespace zorbel {

class WindowRenderer {
public:
    enum class Kind {
        platformDefault, // Qt's own choice: OpenGL
        software,        // Qt Quick's software renderer, no OpenGL in the process
    };

    // Decides for this process's display and applies the decision; returns it.
    static Kind choose();

    // The rule. `variable` reads the environment; `extensions` are the X server's extensions, or
    // none when no X server answered (or none was asked: another platform).
    static Kind decide(const std::function<QByteArray(const char *)> &variable,
                       const std::optional<QByteArrayList> &extensions);
    // The extensions of the X server at `display` (the DISPLAY variable when empty); none when no
    // server answers there.
    static std::optional<QByteArrayList> serverExtensions(const QByteArray &display = {});
    // Whether the decision needs the X server's extensions (the platform will be xcb and nothing
    // else settles it).
    static bool asksTheServer(const std::function<QByteArray(const char *)> &variable);
    // Sets Qt up for the kind: for software, the Qt Quick software renderer and no OpenGL
    // integration. Before the application object.
    static void apply(Kind kind);
};

} // namespace zorbel
