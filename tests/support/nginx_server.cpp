/*
 * Runs an nginx process for the length of a test and tells its address. start() goes through its
 * steps in a fixed order: find the binary, pick a port, make a certificate when TLS was asked for,
 * write the configuration into the temporary prefix, launch the process and try to connect until
 * it answers. A failing step leaves its reason in the error text and returns false. The destructor
 * calls stop(), so a child left running by a failed start is ended too.
 */
#include "support/nginx_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>

#include "support/event_loop.h"
#include "support/peer_programs.h"

namespace zorbel::test {

QString nginxQuoted(const QString &path) {
    // Backslashes are doubled first; the other way round, the backslash put before a quote would
    // be doubled as well and the quote would end the argument. For example a"b becomes a\"b, which
    // then goes between the outer quotes.
    QString escaped = path;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The root is made absolute because nginx resolves a relative one against its prefix, which here
// is the temporary folder.
NginxServer::NginxServer(QString root) : _root(QDir(root).absolutePath()) {}

NginxServer::~NginxServer() { stop(); }

// The port is 0 until start() has picked one, so the address is useful only after that.
QString NginxServer::origin() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(_port);
}

QString NginxServer::url(const QString &path) const { return origin() + path; }

bool NginxServer::start() {
    const QString binary = findPeerProgram(QStringLiteral("nginx"));
    if (binary.isEmpty()) {
        _error = QString::fromStdString(missingPeerText(QStringLiteral("nginx")));
        return false;
    }
    if (!_prefix.isValid()) {
        _error = QStringLiteral("no temporary folder");
        return false;
    }
    // A free port: taken from the system, then released for nginx.
    {
        // Port 0 lets the system choose. The probe closes at the end of this block, which must
        // come before nginx binds the same number.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            _error = QStringLiteral("no free port");
            return false;
        }
        _port = probe.serverPort();
    }
    const QString prefix = _prefix.path();
    QDir(prefix).mkpath(QStringLiteral("logs"));
    QString tlsLines;
    if (_tls) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                       QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                       QStringLiteral("-keyout"), prefix + QStringLiteral("/key.pem"), QStringLiteral("-out"),
                       prefix + QStringLiteral("/cert.pem")});
        // An openssl that cannot be run ends up here too, since waitForFinished() then returns
        // false.
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
            _error = QStringLiteral("openssl could not make a certificate: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
            return false;
        }
        QFile pem(prefix + QStringLiteral("/cert.pem"));
        if (!pem.open(QIODevice::ReadOnly)) {
            _error = QStringLiteral("no certificate");
            return false;
        }
        // The default configuration is copied, extended and set back, so the certificate
        // authorities it already had stay in it.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.addCaCertificates(QSslCertificate::fromData(pem.readAll(), QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(conf);
        tlsLines = QStringLiteral("    ssl_certificate %1;\n    ssl_certificate_key %2;\n")
                       .arg(nginxQuoted(prefix + QStringLiteral("/cert.pem")), nginxQuoted(prefix + QStringLiteral("/key.pem")));
    }
    // With daemon and master modes off, the child is the one process that serves, so ending it
    // ends the server. %1 stands inside longer quoted strings, so the prefix is escaped and then
    // loses its outer quotes: "/tmp/x" becomes /tmp/x, giving "/tmp/x/nginx.pid". The root is an
    // argument of its own and keeps them.
    const QString conf = QStringLiteral(
                             "daemon off;\n"
                             "master_process off;\n"
                             "error_log stderr crit;\n"
                             "pid \"%1/nginx.pid\";\n"
                             "events { worker_connections 64; }\n"
                             "http {\n"
                             "  access_log off;\n  log_not_found off;\n"
                             "  include /etc/nginx/mime.types;\n"
                             "  default_type application/octet-stream;\n"
                             "  client_body_temp_path \"%1/body\";\n"
                             "  proxy_temp_path \"%1/proxy\";\n"
                             "  fastcgi_temp_path \"%1/fastcgi\";\n"
                             "  uwsgi_temp_path \"%1/uwsgi\";\n"
                             "  scgi_temp_path \"%1/scgi\";\n"
                             "  server {\n"
                             "    listen 127.0.0.1:%2%4;\n"
                             "%5"
                             "    root %3;\n"
                             "  }\n"
                             "}\n")
                             .arg(nginxQuoted(prefix).mid(1).chopped(1))
                             .arg(_port)
                             .arg(nginxQuoted(_root))
                             .arg(_tls ? QStringLiteral(" ssl") : QString())
                             .arg(tlsLines);
    QFile file(prefix + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    // Closing flushes the buffered text, so nginx finds the whole configuration when it opens the
    // file.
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
        // Checked before each attempt, so an nginx that exits early, say because the port was
        // taken meanwhile, is reported without waiting out the ten seconds.
        if (_process->state() != QProcess::Running) {
            _error = QStringLiteral("nginx ended at start");
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _port);
        if (socket.waitForConnected(200)) return true;
        // Running the event loop here also lets QProcess notice that the child has ended.
        spin(std::chrono::milliseconds(50));
    }
    _error = QStringLiteral("nginx does not accept connections");
    return false;
}

void NginxServer::stop() {
    if (!_process) return;
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        // Killed only when it has not ended within five seconds of being asked; the second wait
        // lets QProcess collect the child before it is destroyed.
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(2000);
        }
    }
    _process.reset();
}

} // namespace zorbel::test
