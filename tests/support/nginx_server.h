#pragma once

// A real nginx serving a folder on 127.0.0.1 for tests, started in the foreground as a child process
// with its own prefix in a temporary folder, and stopped with the fixture. Ranges, HEAD, lengths and
// types are nginx's own.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace zorbel::test {

// A path for nginx.conf between double quotes: its backslashes and quotes escaped, so that a
// temporary folder with a blank or a semicolon in its path is still one argument.
QString nginxQuoted(const QString &path);

class NginxServer {
public:
    // Serves `root` at "/" (after start()).
    explicit NginxServer(QString root);
    ~NginxServer();

    // Serves https with a fresh self-signed certificate for 127.0.0.1 (call before start()). The
    // certificate is added to Qt's default TLS configuration as trusted, for this test process only.
    void useTls() { _tls = true; }

    // Starts nginx and waits until it accepts connections; false when it could not start.
    bool start();
    void stop();

    quint16 port() const { return _port; }
    QString origin() const;                   // http(s)://127.0.0.1:<port>
    QString url(const QString &path) const;   // origin + path
    QString errorText() const { return _error; }

private:
    QString _root;
    QTemporaryDir _prefix;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
    bool _tls = false;
    QString _error;
};

} // namespace zorbel::test
