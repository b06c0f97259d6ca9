#include "platform/window_renderer.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace zorbel {

namespace {

QByteArray fromEnvironment(const char *name) { return qgetenv(name); }

bool isSet(const QByteArray &value) { return !value.trimmed().isEmpty(); }

} // namespace

bool WindowRenderer::asksTheServer(const std::function<QByteArray(const char *)> &variable) {
    // The user's own choice of renderer or OpenGL integration stands.
    for (const char *name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QT_XCB_GL_INTEGRATION"})
        if (isSet(variable(name))) return false;
    const QByteArray platform = variable("QT_QPA_PLATFORM").trimmed();
    if (isSet(platform)) return platform.startsWith("xcb");
    // No platform named: on a Wayland session Qt may take Wayland, whose OpenGL is not the X
    // server's business.
    if (variable("XDG_SESSION_TYPE").trimmed() == "wayland" && isSet(variable("WAYLAND_DISPLAY"))) return false;
    return true;
}

WindowRenderer::Kind WindowRenderer::decide(const std::function<QByteArray(const char *)> &variable,
                                            const std::optional<QByteArrayList> &extensions) {
    if (!asksTheServer(variable)) return Kind::platformDefault;
    // Mesa told to rasterise in software.
    const QByteArray forced = variable("LIBGL_ALWAYS_SOFTWARE").trimmed();
    if (isSet(forced) && forced != "0" && forced.toLower() != "false") return Kind::software;
    // No server answers: Qt fails on its own, with its own message.
    if (!extensions) return Kind::platformDefault;
    // Direct rendering: Mesa's drivers through DRI3 or DRI2, NVIDIA's own GLX.
    for (const char *name : {"DRI3", "DRI2", "NV-GLX"})
        if (extensions->contains(QByteArray(name))) return Kind::platformDefault;
    return Kind::software;
}

std::optional<QByteArrayList> WindowRenderer::serverExtensions(const QByteArray &display) {
    const QByteArray name = isSet(display) ? display : qgetenv("DISPLAY");
    if (!isSet(name)) return std::nullopt;
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t *)> connection(
        xcb_connect(name.constData(), nullptr), xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection.get())) return std::nullopt;
    xcb_list_extensions_reply_t *reply =
        xcb_list_extensions_reply(connection.get(), xcb_list_extensions(connection.get()), nullptr);
    if (!reply) return std::nullopt;
    QByteArrayList names;
    // Each name: its length in one byte, then its bytes.
    for (xcb_str_iterator_t it = xcb_list_extensions_names_iterator(reply); it.rem > 0; xcb_str_next(&it))
        names << QByteArray(xcb_str_name(it.data), xcb_str_name_length(it.data));
    std::free(reply);
    return names;
}

void WindowRenderer::apply(Kind kind) {
    if (kind != Kind::software) return;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Neither Qt Gui (the context it would share with the web engine) nor the web engine loads an
    // OpenGL driver.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
}

WindowRenderer::Kind WindowRenderer::choose() {
    const auto variable = [](const char *name) { return fromEnvironment(name); };
    const Kind kind = decide(variable, asksTheServer(variable) ? serverExtensions() : std::nullopt);
    apply(kind);
    return kind;
}

} // namespace zorbel
