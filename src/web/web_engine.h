#pragma once

// The web library: everything that needs QtWebEngine (the in-page fetcher of the HLS engine, the
// hidden-page sniffer of the site readers). The engine library reaches it only through interfaces
// whose implementations the program installs here at start; a program that does not call
// initialize() (the tools, the engine's tests) runs without them and the engine takes its
// fall-back (see docs/architecture.md).

namespace zorbel::web {

// Prepares QtWebEngine and installs the web implementations. Call once, before the application
// object is created.
void initialize();

// Installs the web implementations only (the in-page fetcher factory of the HLS engine, the
// hidden-page sniffer of the site readers, and the in-app browser's types InAppBrowser and
// BrowserMessageSink for the QML module Zorbel); for tests that already have their application
// object.
void install();

} // namespace zorbel::web
