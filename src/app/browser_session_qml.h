#pragma once

// The in-app browser's session as the settings sheet clears it (the singleton BrowserSession of the
// module Zorbel): its cookies and cache, and the remembered last page. The browser installs the
// clearing of its profile; the remembered page is forgotten here in any case. The answer comes
// through a guarded callback once the clearing is over.

#include <QJSValue>
#include <QObject>

#include <functional>

namespace zorbel {

class BrowserSessionQml : public QObject {
    Q_OBJECT
    // The program has the in-app browser (the web library is linked and its side installed).
    Q_PROPERTY(bool available READ available CONSTANT)
public:
    static constexpr const char *kLastPageKey = "zorbel_last_browser_url";

    static BrowserSessionQml &instance();

    Q_INVOKABLE void clearSession(QObject *guard, const QJSValue &done);
    // Makes the browser's side ready before its screen is made (the program loads the web module,
    // app/web_module.h): "" when it is, else the error to show.
    Q_INVOKABLE QString loadWeb() { return webLoader ? webLoader() : QString(); }

    // Set by the program; without one (tests that link the web library) the browser is ready.
    std::function<QString()> webLoader;

    // Clears the browser profile's cookies and cache, then calls its argument; set by the browser
    // (and by tests). Without one there is no profile to clear.
    std::function<void(std::function<void()> finished)> profileClearer;

    bool available() const { return _available; }
    void setAvailable(bool available) { _available = available; }

private:
    BrowserSessionQml() = default;

    bool _available = false;
};

} // namespace zorbel
