#pragma once

#include <QQmlPropertyMap>
#include <QString>
#include <QVariantList>

class QQmlEngine;

namespace zorbel {

// The texts of S as QML sees them, under the name S: one property per key (S.fetch), the
// placeholder methods (S.retryProgress(1, 3)), the guide's sections and the layout direction of the
// current language. On every language change the properties are filled again, so bindings on them
// update at once; bindings that call a placeholder method follow the language as well.
class StringsQml : public QQmlPropertyMap {
    Q_OBJECT
    Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY changed)
    Q_PROPERTY(bool isRtl READ isRtl NOTIFY changed)
    // A list of {title, body} maps.
    Q_PROPERTY(QVariantList guideSections READ guideSections NOTIFY changed)

public:
    // The engine is the parent; the placeholder methods report their dependency on the language to it.
    explicit StringsQml(QQmlEngine *engine);

    Qt::LayoutDirection layoutDirection() const;
    bool isRtl() const;
    QVariantList guideSections() const;

    Q_INVOKABLE QString formatsCount(int n) const;
    Q_INVOKABLE QString filesCount(int n) const;
    Q_INVOKABLE QString browserExtConnected(int port) const;
    Q_INVOKABLE QString browserExtApproveBody(const QString &browser) const;
    Q_INVOKABLE QString errServerReturned(int status) const;
    Q_INVOKABLE QString errConnectionDropped(const QString &received, const QString &total) const;
    Q_INVOKABLE QString retryProgress(int n, int max) const;

signals:
    // The language changed and every property holds the texts of the new one.
    void changed();

private:
    void _fill();
    void _dependOnLanguage() const;

    QQmlEngine *_engine;
};

// Makes S visible to every QML file the engine loads (as a context property of its root context).
// Call it before loading the main QML file. The object belongs to the engine.
StringsQml *exposeStrings(QQmlEngine &engine);

} // namespace zorbel
