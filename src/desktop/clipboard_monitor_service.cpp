/*
 * Polls the clipboard with a one-shot timer and passes a text holding a link to the receiver,
 * remembering the last text seen so that an unchanged clipboard stays quiet.
 */
#include "desktop/clipboard_monitor_service.h"

#include <QRegularExpression>

#include "core/clock.h"
#include "platform/clipboard.h"

namespace zorbel {

ClipboardMonitorService::ClipboardMonitorService(QObject *parent) : QObject(parent), readText(&Clipboard::text) {
    _timer.setSingleShot(true);
    connect(&_timer, &ClockTimer::timeout, this, [this]() {
        check();
        // The receiver may have called stop() or start() during check(): a stopped monitor is not
        // armed again, and a timer already running keeps its time.
        if (_running && !_timer.isActive()) _timer.start(kInterval);
    });
}

void ClipboardMonitorService::start() {
    _running = true;
    _timer.stop();
    _timer.start(kInterval);
}

void ClipboardMonitorService::stop() {
    _running = false;
    _timer.stop();
    _last.clear();
}

void ClipboardMonitorService::check() {
    try {
        const QString text = (readText ? readText() : QString()).trimmed();
        if (text.isEmpty() || text == _last) return;
        // Stored before the match and the call, so a text whose receiver throws is not offered
        // again on the next check.
        _last = text;
        static const QRegularExpression link(QStringLiteral("https?://[^\\s]+"));
        if (link.match(text).hasMatch() && onUrl) onUrl(text);
    } catch (...) {
        // A failed read or receiver is skipped; the next check runs as usual.
    }
}

} // namespace zorbel
