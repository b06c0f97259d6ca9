#pragma once

// The user's key-value preferences: one store per user, kept in the user's configuration folder.
// Values have one of three kinds (text, integer, bool); a read of the wrong kind gives nothing.

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace zorbel {

class Preferences {
public:
    virtual ~Preferences() = default;

    virtual bool contains(const QString &key) const = 0;
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual std::optional<qint64> getInt(const QString &key) const = 0;
    virtual std::optional<bool> getBool(const QString &key) const = 0;

    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setInt(const QString &key, qint64 value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;

    // Writes pending changes to disk now.
    virtual void flush() = 0;

    // The process-wide store, opened on first use at defaultPath().
    static std::shared_ptr<Preferences> instance();
    // Replaces the process-wide store (start-up with another file; tests).
    static void setInstance(std::shared_ptr<Preferences> prefs);
    // <user configuration folder>/Zorbel/preferences.ini
    static QString defaultPath();

    // Told when changes could not be written (the folder and the system's reason), once for each
    // run of failures: again only after a write has succeeded in between. The program shows it to
    // the user; none: only the log line.
    using SaveFailure = std::function<void(const QString &folder, const QString &reason)>;
    static void setSaveFailureHandler(SaveFailure handler);

protected:
    // The log line and the handler, once per run of failures.
    void reportSaveFailure(const QString &folder, const QString &reason);
    void reportSaveSuccess() { _failing = false; }

private:
    bool _failing = false;
};

// Preferences in an INI file through QSettings. The file and its folder are readable by their owner
// only (0600 and 0700). Each value is written with a kind tag so that a read can tell a text "12"
// from the integer 12.
//
// The values live in memory; QSettings reads the file once and writes each new version of it to a
// file of its own beside it, which replaces the file (file_io::replaceFile) only when it holds every
// key, whole. (QSettings' own writes go through a QSaveFile whose buffered bytes reach the disk only
// at its commit, and a failure there, a full disk, still renames an empty file over the old one:
// the sealed cookies would be gone.) A change is written on the next turn of the event loop, and at
// once by flush(); a write that failed is tried again by the next one, and is reported
// (setSaveFailureHandler). Nothing is written once the application object is gone: the program
// flushes on its way out, and the destructor of a store that outlives the application (the
// process-wide one) writes nothing.
class FilePreferences : public Preferences {
public:
    explicit FilePreferences(const QString &path);
    ~FilePreferences() override;

    bool contains(const QString &key) const override;
    std::optional<QString> getString(const QString &key) const override;
    std::optional<qint64> getInt(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;

    void setString(const QString &key, const QString &value) override;
    void setInt(const QString &key, qint64 value) override;
    void setBool(const QString &key, bool value) override;
    void remove(const QString &key) override;
    void flush() override;

    QString path() const { return _path; }

private:
    std::optional<QString> raw(const QString &key, QChar kind) const;
    void write(const QString &key, QChar kind, const QString &value);
    void restrictAccess();
    void readStored();
    // A flush on the next turn of the event loop.
    void flushSoon();

    QString _path;
    QMap<QString, QString> _values;
    bool _dirty = false;
    bool _flushQueued = false;
    int _versions = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zorbel
