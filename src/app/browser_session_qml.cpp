/*
 * Clears the browser session in order, the profile first and the remembered page second, and then
 * answers the caller.
 */
#include "app/browser_session_qml.h"

#include <QTimer>

#include "app/guarded_callback.h"
#include "core/preferences.h"

namespace zorbel {

BrowserSessionQml &BrowserSessionQml::instance() {
    static BrowserSessionQml session;
    return session;
}

void BrowserSessionQml::clearSession(QObject *guard, const QJSValue &done) {
    GuardedCallback answer(guard, done);
    // The profile's cookies and cache first, then the remembered page.
    const auto forgetPage = [answer] {
        if (auto prefs = Preferences::instance()) prefs->remove(QString::fromLatin1(kLastPageKey));
        answer();
    };
    if (profileClearer) {
        profileClearer(forgetPage);
        return;
    }
    // Without a profile the page is still forgotten, but from the event loop, so the answer does
    // not run inside this call.
    QTimer::singleShot(0, this, forgetPage);
}

} // namespace zorbel
