#pragma once

// The links of the settings sheet (the singleton Links of the module Zorbel): the product site, the
// maker's contact channels and the legal pages. Every address comes from the settings of the build
// (the site's root and the contact values, all in src/CMakeLists.txt). A link opens with the desktop's default handler only when the desktop can open it;
// tests record the links instead of opening them.

#include <QObject>
#include <QString>
#include <QStringList>

namespace zorbel {

class LinksQml : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString siteDomain READ siteDomain CONSTANT)
    Q_PROPERTY(QString messengerHandle READ messengerHandle CONSTANT)
    Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
    Q_PROPERTY(QString whatsappUrl READ whatsappUrl CONSTANT)
    Q_PROPERTY(QString telegramUrl READ telegramUrl CONSTANT)
    Q_PROPERTY(QString emailUrl READ emailUrl CONSTANT)

public:
    static LinksQml &instance();

    QString siteDomain() const;
    QString messengerHandle() const;
    QString supportEmail() const;
    QString whatsappUrl() const;
    QString telegramUrl() const;
    // mailto: the support address with the subject "[Zorbel · Windows] " as a query component.
    QString emailUrl() const;

    // The product site's page in the interface's language.
    Q_INVOKABLE QString siteUrl() const;
    // The legal page ("terms" or "privacy") in the interface's language.
    Q_INVOKABLE QString legalUrl(const QString &page) const;

    // Whether the desktop can open the link: a valid https or mailto address.
    static bool canOpen(const QString &link);
    // Opens the link with the desktop's handler when it can; gives whether it was handed over.
    Q_INVOKABLE bool open(const QString &link);

    // Tests: links are recorded, not opened.
    void setRecording(bool on) { _recording = on; }
    QStringList opened() const { return _opened; }
    void clearOpened() { _opened.clear(); }

    // A text encoded as a URI query component: a blank as "+", other reserved characters as UTF-8
    // percent escapes.
    static QString queryComponent(const QString &text);

private:
    LinksQml() = default;

    bool _recording = false;
    QStringList _opened;
};

} // namespace zorbel
