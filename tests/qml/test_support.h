#pragma once

// The QML tests' own singleton TestSupport (module ZorbelTest): a real provider on a temporary
// user, with download runs held by the test instead of transfers, a loopback HTTP server, and
// hooks to seed tasks, change them as a run would, and hold the clipboard's answers.

#include <QObject>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

#include "core/async.h"
#include "support/test_http_server.h"

namespace zorbel {
class DownloadProvider;
class ProviderQml;
class ThemeNotifier;
} // namespace zorbel

namespace zorbel::test {

class TestSupport : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString origin READ origin CONSTANT)

public:
    TestSupport();
    ~TestSupport() override;

    ProviderQml *qml() const { return _qml.get(); }
    QString origin() const { return _server.origin(); }

    // Back to a fresh user: no tasks or torrents, dark theme, English, no notice, clipboard answers
    // at once.
    Q_INVOKABLE void reset();
    // A queued plain-file task added as the screens add one; returns its id.
    Q_INVOKABLE QString seedTask(const QString &title);
    // A run's progress event on the task, then the provider's notification.
    Q_INVOKABLE void setProgress(const QString &id, double progress, const QString &speed);
    // Requests the loopback server has seen for a path.
    Q_INVOKABLE int requestCount(const QString &path) const;
    // A file on the loopback server that answers after a short wait.
    Q_INVOKABLE QString slowFileUrl() const;

    Q_INVOKABLE void holdClipboard(bool hold);
    Q_INVOKABLE void releaseClipboard();
    Q_INVOKABLE int heldClipboardAnswers() const;

private:
    QTemporaryDir _temp;
    std::unique_ptr<ThemeNotifier> _theme;
    std::unique_ptr<DownloadProvider> _provider;
    std::unique_ptr<ProviderQml> _qml;
    TestHttpServer _server;
    Promise<void> _never;
};

} // namespace zorbel::test
