#pragma once

// Keeps one running copy of Zorbel per user. A later copy hands its argument list to the first one
// and ends; the first copy surfaces its window and passes each list to its receiver. A first copy
// that is ending takes no more lists (stopListening). A later copy that cannot reach the first one
// within a couple of seconds waits a while longer for it to end (a first copy that is ending may
// still be writing its files); when it has ended, the later one becomes the first and handles its
// own arguments. Otherwise it ends too, after telling the user: two copies never run over one
// profile.

#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorbel {

class SingleInstanceChannel;

class SingleInstanceService {
public:
    static constexpr const char *kPipeName = "zorbel_single_instance";

    using Receiver = std::function<QCoro::Task<void>(QStringList)>;

    // In a later copy: hands args to the first copy and ends the process (the task never completes
    // there); when the first copy cannot be reached, tells the user and ends the process with
    // status 0 as well, unless the first copy has ended meanwhile: then this one is the first. In the first copy: starts listening and completes; each argument list that arrives
    // later surfaces the window (awaited) and then goes to the receiver.
    static QCoro::Task<void> init(QStringList args, Receiver receiver);
    // How long a later copy that reached nobody waits for the first copy's end.
    static constexpr std::chrono::milliseconds kFirstCopyEndWait{10000};

    // In the first copy, when the program begins to end (a quit, a termination request, the close
    // that ends it): later copies hand it nothing more; they wait for its end and take its place.
    static void stopListening();

    // The arguments as this process means them, before they are handed on or used: a file:// URL
    // (what a file manager passes for a .torrent file) becomes its local path.
    static QStringList localArguments(const QStringList &args);

    // How the first copy brings its window forward: shown, restored and focused. The default is
    // MainWindow::surface().
    static void setSurfaceWindow(std::function<QCoro::Task<void>()> surface);
    // The channel to use instead of the per-user local socket (another folder; tests).
    static void setChannel(std::shared_ptr<SingleInstanceChannel> channel);
    // How a later copy ends (default: the process exits at once with the code).
    static void setExit(std::function<void(int)> exitFn);
    // How a later copy that could not hand over tells its user (default: a desktop notification,
    // in the system's language).
    static void setTellUser(std::function<QCoro::Task<void>(QString)> tell);
    // Forgets the channel, receiver and hooks (tests).
    static void reset();

    // The list a later copy hands over: every argument that is a local path (not empty, no option,
    // no URL with a scheme) made absolute against this process's working folder, which the first
    // copy does not share.
    static QStringList _withAbsolutePaths(const QStringList &args);
};

} // namespace zorbel
