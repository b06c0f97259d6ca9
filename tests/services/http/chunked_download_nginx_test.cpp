// The segmented engine against a real nginx on 127.0.0.1, started by the test itself.

#include "services/http/chunked_download_engine.h"
#include "services/http/chunked_download_engine_test_access.h"

#include "support/event_loop.h"
#include "support/nginx_server.h"
#include "support/peer_programs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;

namespace {

// The engine under test, the test's own (it outlives every run the cases leave winding down).
ChunkedDownloadEngine &segmentedEngine() {
    // Built on the first call and shared by later ones.
    static ChunkedDownloadEngine engine;
    return engine;
}

constexpr qint64 MiB = 1048576;

// Port 0 lets the system choose a free port. The probe is closed when the function returns, which
// releases the number for nginx to bind, so call this just before the port is used.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx in a temporary prefix, one process, logging method, range and connection number per request.
class Nginx {
public:
    // Writes the configuration, starts the program and waits until the port answers. False means
    // that the file could not be written, the process did not start, or nothing accepted a
    // connection within 5 seconds; output() may then tell why.
    bool start(const QString &binary, const QString &prefix) {
        _prefix = prefix;
        _port = freePort();
        // nginx does not create its log folder and would stop at startup without it.
        QDir().mkpath(prefix + "/www");
        QDir().mkpath(prefix + "/logs");
        QFile conf(prefix + "/nginx.conf");
        if (!conf.open(QIODevice::WriteOnly)) return false;
        // With daemon off and no master, nginx stays the direct child of this process, so stopping
        // the child stops the server. The temporary paths lie inside the prefix, so no system
        // folder has to be writable. The log format gives four fields separated by spaces, which
        // the test splits again.
        conf.write(QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
error_log "%1/logs/error.log";
pid "%1/nginx.pid";
events { worker_connections 64; }
http {
  log_format ranges '$request_method $http_range $connection $status';
  access_log "%1/logs/access.log" ranges;
  client_body_temp_path "%1/tmp_body";
  proxy_temp_path "%1/tmp_proxy";
  fastcgi_temp_path "%1/tmp_fastcgi";
  uwsgi_temp_path "%1/tmp_uwsgi";
  scgi_temp_path "%1/tmp_scgi";
  server {
    listen 127.0.0.1:%2;
    root "%1/www";
  }
}
)")
                       .arg(zorbel::test::nginxQuoted(prefix).mid(1).chopped(1))
                       .arg(_port)
                       .toUtf8());
        // Closing flushes the text to disk before nginx reads it.
        conf.close();
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(binary, {QStringLiteral("-p"), prefix, QStringLiteral("-c"), prefix + "/nginx.conf"});
        if (!_process.waitForStarted(5000)) return false;
        // A started process may not be listening yet, so connections are tried until one succeeds.
        // They send no request and so add no line to the access log.
        return test::waitUntil(
            [this]() {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, _port);
                return s.waitForConnected(100);
            },
            5s);
    }
    // Asks nginx to stop, forces it after 3 seconds, and waits again so that the process object is
    // not destroyed while its child runs.
    ~Nginx() {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(3000)) _process.kill();
            _process.waitForFinished(1000);
        }
    }
    QString url(const QString &file) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(_port).arg(file); }
    QString wwwPath(const QString &file) const { return _prefix + "/www/" + file; }
    // A log that cannot be opened reads as empty, so the caller can poll it. Empty parts are
    // skipped because the final newline would otherwise count as a line.
    QStringList accessLog() const {
        QFile f(_prefix + "/logs/access.log");
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Reading drains the buffer: a second call returns only what came since.
    QString output() { return QString::fromUtf8(_process.readAll()); }

private:
    QString _prefix;
    quint16 _port = 0;
    QProcess _process;
};

} // namespace

TEST(ChunkedDownloadNginx, EveryChunkIsOneRangedGetOnANewConnectionAndTheCopyIsExact) {
    ZORBEL_NEEDS_PEER_PROGRAMS(QStringLiteral("nginx"));
    const QString binary = test::findPeerProgram(QStringLiteral("nginx"));
    QTemporaryDir prefix;
    // Declared after the folder, so it is destroyed first and nginx has stopped before its files
    // are removed.
    Nginx nginx;
    ASSERT_TRUE(nginx.start(binary, prefix.path())) << nginx.output().toStdString();

    QByteArray data(12 * MiB, Qt::Uninitialized);
    // The range is counted in 4-byte words, and 12 MiB divides evenly. With random content, a
    // chunk written at the wrong offset changes the hash.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    {
        QFile f(nginx.wwwPath("file.bin"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    QTemporaryDir out;
    ChunkedDownloadRequest r;
    r.url = nginx.url("file.bin");
    r.outputPath = out.filePath("file.bin");
    r.taskId = QStringLiteral("nginx_1");
    r.connections = 8;
    bool done = false;
    std::optional<QString> finalPath, error;
    auto stream = segmentedEngine().download(r);
    // The callbacks hold references to the locals above. A failed ASSERT leaves the test early,
    // and cancelling here stops the stream while those locals still exist.
    const auto guard = qScopeGuard([&stream]() { stream.cancel(); });
    stream.listen([&](const DownloadProgress &p) { if (p.filePath) finalPath = p.filePath; },
                  [&](std::exception_ptr e) { error = errorText(e); }, [&]() { done = true; });
    ASSERT_TRUE(test::waitUntil([&]() { return done; }, 30s));
    ASSERT_FALSE(error) << error->toStdString();
    ASSERT_TRUE(finalPath);
    QFile copy(*finalPath);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(copy.readAll(), QCryptographicHash::Sha256),
              QCryptographicHash::hash(data, QCryptographicHash::Sha256));

    // The size probe's HEAD, then one ranged GET per planned chunk, each on a connection of its own.
    ASSERT_TRUE(test::waitUntil([&]() { return nginx.accessLog().size() >= 9; }));
    // nginx logs a request when it ends, which can be after the client has finished, hence the
    // wait above. The exact count then rules out repeated requests.
    const QStringList log = nginx.accessLog();
    ASSERT_EQ(log.size(), 9) << log.join('\n').toStdString();
    EXPECT_TRUE(log[0].startsWith("HEAD - ")) << log[0].toStdString();
    // Planned from the same size and connection count as the download and with no cap, so the
    // ranges must match the engine's own.
    const auto plan = ChunkedDownloadEngineTestAccess::buildChunks(data.size(), 8, std::nullopt);
    // Chunks run side by side and are logged in no fixed order, so sets are compared, not
    // sequences.
    QSet<QString> expectedRanges, ranges, connections;
    for (const auto &c : plan) expectedRanges.insert(QStringLiteral("bytes=%1-%2").arg(c.start).arg(c.end));
    for (int i = 1; i < log.size(); ++i) {
        const QStringList fields = log[i].split(QLatin1Char(' '));
        ASSERT_EQ(fields.size(), 4) << log[i].toStdString();
        EXPECT_EQ(fields[0], "GET");
        EXPECT_EQ(fields[3], "206");
        ranges.insert(fields[1]);
        connections.insert(fields[2]);
    }
    EXPECT_EQ(ranges, expectedRanges);
    // nginx numbers its connections, so as many different numbers as chunks means that none was
    // used twice.
    EXPECT_EQ(connections.size(), plan.size());
}
