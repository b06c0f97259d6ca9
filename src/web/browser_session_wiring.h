#pragma once

// Connects the settings sheet's browser session (app/browser_session_qml.h) to the in-app browser's
// profile. Header only: the program and the tests that link both the application and the web
// library call it once, after web::install(); neither library depends on the other.

#include "app/browser_session_qml.h"
#include "web/in_app_browser.h"

namespace zorbel::web {

inline void connectBrowserSession() {
    BrowserSessionQml &session = BrowserSessionQml::instance();
    session.setAvailable(true);
    session.profileClearer = [](std::function<void()> finished) { InAppBrowser::instance().clearProfile(std::move(finished)); };
}

} // namespace zorbel::web
