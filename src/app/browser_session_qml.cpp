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
    if (auto prefs = Preferences::instance()) prefs->remove(QString::fromLatin1(kLastPageKey));
    if (profileClearer) {
        profileClearer([answer] { answer(); });
        return;
    }
    QTimer::singleShot(0, this, [answer] { answer(); });
}

} // namespace zorbel
