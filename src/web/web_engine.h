#pragma once

// The web library: everything that needs QtWebEngine (the in-page fetcher of the HLS engine, the
// hidden-page sniffer of the site readers, the in-app browser). The engine library reaches it only
// through interfaces whose implementations are installed here; a program that installs none (the
// tools, the engine's tests) runs without them and the engine takes its fall-back (see
// docs/architecture.md). The program itself loads the library as a module on first use
// (web/web_parts.h, app/web_module.h); the tests link it and call initialize() or install().

namespace zorbel::web {

// Prepares QtWebEngine and installs the web implementations. Call once, before the application
// object is created.
void initialize();

// Installs the web implementations only (the in-page fetcher factory of the HLS engine, the
// hidden-page sniffer of the site readers, and the in-app browser's types InAppBrowser and
// BrowserMessageSink for the QML module Zorbel.Web); for tests that already have their application
// object.
void install();

// Registers the in-app browser's types (InAppBrowser, BrowserMessageSink) in the QML module
// Zorbel.Web; later calls do nothing.
void registerQmlTypes();

} // namespace zorbel::web
