#pragma once

// What the QML module Zorbel gets from C++: the singletons Provider, AppTheme, S, Notices,
// Clipboard, Pickers, MiniWindowService, Shell, ShellService and RowTexts, the item type
// SpeedChart, the list model TaskFilterModel and the enumeration DLFilter. The program and the QML
// tests register them the same way, before the first QML file is loaded.

class QObject;
class QQmlEngine;

namespace zorbel {

class ProviderQml;

// Registers the types once per process; later calls only change what the singletons give.
// provider: the Provider singleton of every engine created from now on. shell: the object behind
// Shell (the application root with its "started" flag), or none.
void registerQmlTypes(ProviderQml *provider, QObject *shell = nullptr);

// Lets the engine find the module's QML files (built into the resources under :/Zorbel).
void prepareQmlEngine(QQmlEngine &engine);

} // namespace zorbel
