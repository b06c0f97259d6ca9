#include "desktop/single_instance_service.h"

#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

#include "core/async.h"
#include "core/clock.h"
#include "desktop/notification_service.h"
#include "l10n/strings.h"
#include "platform/single_instance.h"
#include "platform/window.h"

namespace zorbel {

namespace {

constexpr std::chrono::milliseconds kClaimRetry{100};

struct State {
    std::shared_ptr<SingleInstanceChannel> channel;
    SingleInstanceService::Receiver receiver;
    std::function<QCoro::Task<void>()> surface;
    std::function<void(int)> exitFn;
    std::function<QCoro::Task<void>(QString)> tellUser;
    SerialChain arrivals;
};

State &state() {
    static State s;
    return s;
}

QCoro::Task<void> surfaceMainWindow() {
    MainWindow::surface();
    co_return;
}

QCoro::Task<void> deliver(QStringList args) {
    State &s = state();
    auto surface = s.surface ? s.surface : std::function<QCoro::Task<void>()>(surfaceMainWindow);
    try {
        co_await surface();
    } catch (const std::exception &e) {
        qDebug().noquote() << QStringLiteral("SingleInstance: could not surface the window: ") + QString::fromUtf8(e.what());
    }
    if (s.receiver) detach(s.receiver(std::move(args)), QStringLiteral("incoming arguments"));
}

QCoro::Task<void> onArrival(QStringList args) {
    // Built outside the co_await expression: GCC 12 may destroy temporaries of that expression twice.
    QCoro::Task<void> step = state().arrivals.run([args]() { return deliver(args); });
    co_await std::move(step);
}

// A later copy has no window yet: a desktop notification (or, without one, its log line).
QCoro::Task<void> notifyUser(QString text) {
    QCoro::Task<void> shown = NotificationService::show(QStringLiteral("Zorbel"), text);
    co_await std::move(shown);
}

void exitNow(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

QStringList SingleInstanceService::_withAbsolutePaths(const QStringList &args) {
    // "magnet:?...", "https://...", "file:///..." keep their form; so does "-x" and "--x".
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    QStringList out;
    out.reserve(args.size());
    for (const QString &arg : args) {
        const QString text = arg.trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char('-')) || QDir::isAbsolutePath(text) || scheme.match(text).hasMatch())
            out << arg;
        else
            out << QDir::cleanPath(QDir::current().absoluteFilePath(text));
    }
    return out;
}

QStringList SingleInstanceService::localArguments(const QStringList &args) {
    QStringList out;
    for (const QString &arg : args) {
        if (arg.startsWith(QLatin1String("file://"), Qt::CaseInsensitive)) {
            const QUrl url(arg, QUrl::StrictMode);
            if (url.isValid() && url.isLocalFile() && (url.host().isEmpty() || url.host() == u"localhost")) {
                out << url.path(QUrl::FullyDecoded);
                continue;
            }
        }
        out << arg;
    }
    return out;
}

void SingleInstanceService::setSurfaceWindow(std::function<QCoro::Task<void>()> surface) { state().surface = std::move(surface); }
void SingleInstanceService::setChannel(std::shared_ptr<SingleInstanceChannel> channel) { state().channel = std::move(channel); }
void SingleInstanceService::setExit(std::function<void(int)> exitFn) { state().exitFn = std::move(exitFn); }
void SingleInstanceService::setTellUser(std::function<QCoro::Task<void>(QString)> tell) { state().tellUser = std::move(tell); }

void SingleInstanceService::stopListening() {
    if (const auto channel = state().channel) channel->stopListening();
}

void SingleInstanceService::reset() {
    State &s = state();
    s.channel.reset();
    s.receiver = nullptr;
    s.surface = nullptr;
    s.exitFn = nullptr;
    s.tellUser = nullptr;
}

QCoro::Task<void> SingleInstanceService::init(QStringList args, Receiver receiver) {
    State &s = state();
    if (!s.channel) s.channel = std::make_shared<LocalSocketChannel>(QString::fromLatin1(kPipeName));
    auto channel = s.channel;
    if (!channel->claim()) {
        const bool handed = co_await channel->hand(_withAbsolutePaths(args));
        if (handed) {
            auto exitFn = s.exitFn ? s.exitFn : std::function<void(int)>(exitNow);
            exitFn(0);
            // The process has ended; where the exit hook returns (tests), this task never completes.
            co_await Promise<void>();
        }
        // Not handed over. When the first copy has ended meanwhile, this one takes its place and
        // handles its own arguments; one that is ending listens no more but holds the profile until
        // its last write, so it is given a while to end. While it lives (it holds the profile's
        // lock) this copy must not run beside it over the same preferences and histories: the user
        // is told, and it ends.
        bool claimed = channel->claim();
        const qint64 deadline = Clock::monotonicMs() + kFirstCopyEndWait.count();
        while (!claimed && Clock::monotonicMs() < deadline) {
            co_await delay(kClaimRetry);
            claimed = channel->claim();
        }
        if (!claimed) {
            // In the system's language, as the start-up would take it provisionally.
            S::setLanguage(languageOfLocale(QLocale::system().name(), AppLang::ar));
            const QString text = S::alreadyRunningNoAnswer();
            qDebug().noquote() << QStringLiteral("SingleInstance: the first copy did not answer; this copy ends: ") + text;
            auto tell = s.tellUser ? s.tellUser : std::function<QCoro::Task<void>(QString)>(notifyUser);
            try {
                QCoro::Task<void> told = tell(text);
                co_await std::move(told);
            } catch (...) {
                // Told in the log line above at least.
            }
            auto exitFn = s.exitFn ? s.exitFn : std::function<void(int)>(exitNow);
            exitFn(0);
            co_await Promise<void>();
        }
        qDebug().noquote() << QStringLiteral("SingleInstance: the first copy has ended; this copy is the first");
    }
    s.receiver = std::move(receiver);
    QObject::connect(channel.get(), &SingleInstanceChannel::received, channel.get(),
                     [](const QStringList &list) { detach(onArrival(list), QStringLiteral("single-instance hand-over")); });
}

} // namespace zorbel
