#pragma once

// The bridge to Zorbel's browser extension: the approved extensions and the hand-off callbacks.
// The local listener that extensions talk to is not part of this build yet: start() logs that and
// leaves the bridge without a port.

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel {

// A download handed over by the browser extension.
struct BrowserDownloadRequest {
    QString url;                     // trimmed; http or https with a host
    std::optional<QString> filename; // trimmed and cleaned; none when empty
    std::optional<QString> cookie;   // trimmed; none when empty
};

// The provider's answer to a hand-off (queued, held, refused), defined with the provider; the
// bridge replies with its member name.
enum class BrowserHandoff;

class BrowserBridgeService {
public:
    static constexpr const char *kPrefsKey = "browser_bridge_approved";
    static constexpr int kFirstPort = 47623;
    static constexpr int kLastPort = 47628;

    static BrowserBridgeService &instance();

    // Reads the approved extension ids.
    QCoro::Task<void> load();
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    // The port while listening.
    std::optional<int> port() const { return _port; }

    // An id of 16 to 64 letters, digits and "-" leaves the pending requests and joins the approved
    // ids (written when new); any other id is ignored.
    void approve(const QString &extensionId);
    void revoke(const QString &extensionId);
    void dismissPending(const QString &extensionId);
    QStringList approvedExtensions() const;

    // Called for each valid download request of an approved extension.
    std::function<QCoro::Task<BrowserHandoff>(BrowserDownloadRequest)> onDownload;
    // Called with (extension id, browser label) for an extension neither approved nor pending.
    std::function<void(QString, QString)> onApprovalRequested;

    static bool isValidExtensionId(const QString &id);

private:
    void writeApproved();

    QSet<QString> _approved;
    QSet<QString> _pending;
    std::optional<int> _port;
};

} // namespace zorbel
