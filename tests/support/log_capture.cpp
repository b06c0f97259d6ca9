/*
 * Collects Qt messages of every type in one process-wide list, which each new capture empties; the
 * destructor reinstalls the handler that was there before.
 */
#include "support/log_capture.h"

namespace zorbel::test {

namespace {

QStringList &captured() {
    static QStringList lines;
    return lines;
}

void handler(QtMsgType, const QMessageLogContext &, const QString &message) { captured() << message; }

} // namespace

LogCapture::LogCapture() : _previous(qInstallMessageHandler(handler)) { captured().clear(); }

LogCapture::~LogCapture() { qInstallMessageHandler(_previous); }

QStringList LogCapture::lines() const { return captured(); }

void LogCapture::clear() { captured().clear(); }

} // namespace zorbel::test
