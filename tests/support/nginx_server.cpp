#include "support/nginx_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include "support/event_loop.h"

namespace zorbel::test {

NginxServer::NginxServer(QString root) : _root(QDir(root).absolutePath()) {}

NginxServer::~NginxServer() { stop(); }

QString NginxServer::origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

QString NginxServer::url(const QString &path) const { return origin() + path; }

bool NginxServer::start() {
    QString binary = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (binary.isEmpty()) binary = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    if (binary.isEmpty()) {
        _error = QStringLiteral("nginx not found");
        return false;
    }
    if (!_prefix.isValid()) {
        _error = QStringLiteral("no temporary folder");
        return false;
    }
    // A free port: taken from the system, then released for nginx.
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            _error = QStringLiteral("no free port");
            return false;
        }
        _port = probe.serverPort();
    }
    const QString prefix = _prefix.path();
    QDir(prefix).mkpath(QStringLiteral("logs"));
    const QString conf = QStringLiteral(
                             "daemon off;\n"
                             "master_process off;\n"
                             "error_log stderr warn;\n"
                             "pid %1/nginx.pid;\n"
                             "events { worker_connections 64; }\n"
                             "http {\n"
                             "  access_log off;\n"
                             "  include /etc/nginx/mime.types;\n"
                             "  default_type application/octet-stream;\n"
                             "  client_body_temp_path %1/body;\n"
                             "  proxy_temp_path %1/proxy;\n"
                             "  fastcgi_temp_path %1/fastcgi;\n"
                             "  uwsgi_temp_path %1/uwsgi;\n"
                             "  scgi_temp_path %1/scgi;\n"
                             "  server {\n"
                             "    listen 127.0.0.1:%2;\n"
                             "    root %3;\n"
                             "  }\n"
                             "}\n")
                             .arg(prefix)
                             .arg(_port)
                             .arg(_root);
    QFile file(prefix + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    file.close();

    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process->start(binary, {QStringLiteral("-p"), prefix, QStringLiteral("-c"), prefix + QStringLiteral("/nginx.conf")});
    if (!_process->waitForStarted(5000)) {
        _error = QStringLiteral("nginx did not start");
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        if (_process->state() != QProcess::Running) {
            _error = QStringLiteral("nginx ended at start");
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _port);
        if (socket.waitForConnected(200)) return true;
        spin(std::chrono::milliseconds(50));
    }
    _error = QStringLiteral("nginx does not accept connections");
    return false;
}

void NginxServer::stop() {
    if (!_process) return;
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(2000);
        }
    }
    _process.reset();
}

} // namespace zorbel::test
