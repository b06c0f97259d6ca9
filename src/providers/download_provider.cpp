#include "providers/download_provider.h"

#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "services/clipboard_monitor_service.h"

namespace zorbel {

DownloadProvider::DownloadProvider(ThemeNotifier *notifier, QObject *parent)
    : QObject(parent), themeNotifier(notifier), settings(std::make_shared<SettingsStore>()),
      history(std::make_shared<HistoryStore>()), queue(std::make_shared<QueueManager>()),
      clipboardMonitor(std::make_shared<ClipboardMonitorService>()) {
    // The remaining fields take their initial values from the class definition. Nothing starts here.
    queue->onChanged = [this] { notifyListeners(); };
    queue->processQueue = [this] { _processQueue(); };
    queue->onSave = [this] { history->save(&queue->tasks); };
    queue->onTaskAdded = [this] {
        if (onTaskAdded) onTaskAdded();
    };
    clipboardMonitor->onUrl = [this](QString text) { _onClipboardUrl(text); };
}

} // namespace zorbel
