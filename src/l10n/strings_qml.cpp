#include "l10n/strings_qml.h"

#include <QMetaProperty>
#include <QQmlContext>
#include <QQmlEngine>
#include <QVariantMap>

#include "l10n/strings.h"

namespace zorbel {

StringsQml::StringsQml(QQmlEngine *engine) : QQmlPropertyMap(this, engine), _engine(engine) {
    _fill();
    connect(S::notifier(), &LanguageNotifier::changed, this, [this]() {
        _fill();
        emit changed();
    });
}

void StringsQml::_fill() {
    // All keys at once: one by one, each new key would build the map's type anew.
    QVariantHash texts;
    for (const QString &key : S::keys()) texts.insert(key, S::_t(key));
    insert(texts);
}

// A binding that calls one of the methods below reads the language through it: tell the engine, so
// that the binding is evaluated again when the language changes.
void StringsQml::_dependOnLanguage() const {
    static const QMetaProperty isRtlProperty =
        staticMetaObject.property(staticMetaObject.indexOfProperty("isRtl"));
    _engine->captureProperty(const_cast<StringsQml *>(this), isRtlProperty);
}

Qt::LayoutDirection StringsQml::layoutDirection() const {
    return isRtl() ? Qt::RightToLeft : Qt::LeftToRight;
}

bool StringsQml::isRtl() const { return S::_lang == AppLang::ar; }

QVariantList StringsQml::guideSections() const {
    QVariantList list;
    for (const auto &[title, body] : S::guideSections())
        list.append(QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("body"), body}});
    return list;
}

QString StringsQml::formatsCount(int n) const {
    _dependOnLanguage();
    return S::formatsCount(n);
}

QString StringsQml::filesCount(int n) const {
    _dependOnLanguage();
    return S::filesCount(n);
}

QString StringsQml::browserExtConnected(int port) const {
    _dependOnLanguage();
    return S::browserExtConnected(port);
}

QString StringsQml::browserExtApproveBody(const QString &browser) const {
    _dependOnLanguage();
    return S::browserExtApproveBody(browser);
}

QString StringsQml::errServerReturned(int status) const {
    _dependOnLanguage();
    return S::errServerReturned(status);
}

QString StringsQml::errConnectionDropped(const QString &received, const QString &total) const {
    _dependOnLanguage();
    return S::errConnectionDropped(received, total);
}

QString StringsQml::retryProgress(int n, int max) const {
    _dependOnLanguage();
    return S::retryProgress(n, max);
}

StringsQml *exposeStrings(QQmlEngine &engine) {
    auto *strings = new StringsQml(&engine);
    engine.rootContext()->setContextProperty(QStringLiteral("S"), strings);
    return strings;
}

} // namespace zorbel
