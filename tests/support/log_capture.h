#pragma once

// Collects the program's debug lines while it lives (one per qDebug() statement).

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace zorbel::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &line) const { return lines().contains(line); }
    // Lines that contain the fragment.
    QStringList matching(const QString &fragment) const { return lines().filter(fragment); }
    void clear();

private:
    QtMessageHandler _previous;
};

} // namespace zorbel::test
