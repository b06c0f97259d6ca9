#pragma once

// Starting Zorbel when the user logs in.

#include <QString>

#include <memory>
#include <optional>

namespace zorbel {

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    // Turns the start at log-in on or off; throws FilesystemError when it cannot.
    virtual void setEnabled(bool on) = 0;
    virtual bool isEnabled() const = 0;

    // The process-wide one (XdgAutostart of this executable), created on first use.
    static std::shared_ptr<LaunchAtLogin> instance();
    // Replaces it (another desktop; tests).
    static void setInstance(std::shared_ptr<LaunchAtLogin> launcher);
};

// The freedesktop.org autostart entry $XDG_CONFIG_HOME/autostart/zorbel.desktop (~/.config when
// XDG_CONFIG_HOME is unset, empty or not absolute). Session managers start every such entry at log-in.
class XdgAutostart : public LaunchAtLogin {
public:
    // The program to start; this executable by default. The folder of the entry is taken from the
    // environment at each call unless given.
    explicit XdgAutostart(std::optional<QString> executable = std::nullopt, std::optional<QString> configHome = std::nullopt);

    void setEnabled(bool on) override;
    bool isEnabled() const override;

    QString entryPath() const;
    // The entry's text for an executable path.
    static QString entryText(const QString &executable);
    // The path as one Exec argument: quoted, with ", `, $ and \ escaped, then escaped again as a
    // desktop-entry string value.
    static QString execArgument(const QString &executable);

private:
    std::optional<QString> _executable;
    std::optional<QString> _configHome;
};

} // namespace zorbel
