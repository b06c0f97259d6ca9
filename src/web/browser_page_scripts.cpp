/*
 * Classifies URLs as downloads or media, supplies the JavaScript added to a view, and turns what
 * that JavaScript posts back into a BrowserMessage. A report starts in the sniff or click script,
 * passes through window.__zorbelPost as JSON text and ends in handleMessage, which judges the URL
 * on the host side. The click script and isFileNavigation draw on one extension list, so a change
 * there reaches both.
 */
#include "web/browser_page_scripts.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace zorbel::browser {

namespace {

// Gives the path percent-decoded, without query or fragment. The flag separates a text that does
// not parse from a valid URL with an empty path, since both return "".
QString lowerPathOf(const QString &text, bool *parsed) {
    const QUrl url(text, QUrl::StrictMode);
    *parsed = url.isValid();
    return url.isValid() ? url.path(QUrl::FullyDecoded).toLower() : QString();
}

} // namespace

bool isDownloadableExtension(const QString &lowerExtension) {
    for (std::string_view ext : kDownloadableExtensions)
        if (lowerExtension == QLatin1String(ext.data(), qsizetype(ext.size()))) return true;
    return false;
}

bool _looksLikeMedia(const QString &text) {
    bool parsed = false;
    QString subject = lowerPathOf(text, &parsed);
    if (!parsed) subject = text.toLower();
    for (std::string_view ending : kMediaEndings)
        if (subject.endsWith(QLatin1String(ending.data(), qsizetype(ending.size())))) return true;
    return false;
}

bool isWebUrl(const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"http" || scheme == u"https";
}

bool isFileNavigation(const QString &url) {
    if (url.isEmpty()) return false;
    bool parsed = false;
    const QString path = lowerPathOf(url, &parsed);
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0) return false;
    // In "/v1.2/get" the last dot sits inside a folder name and yields "2/get", which is not in
    // the list.
    return isDownloadableExtension(path.mid(dot + 1));
}

std::optional<BrowserMessage> handleMessage(const QString &json) {
    // size() counts UTF-16 units, so the bound is 65536 of them, tested before the text is
    // converted and parsed.
    if (json.size() > kMaxMessageBytes) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue url = o.value(u"url");
    // Only the JSON boolean true counts: a missing key, 1 or "true" does not. A message with both
    // marks is handled as a download and does not reach the sniff branch.
    if (o.value(u"__zorbelDownload") == QJsonValue(true)) {
        if (!url.isString() || url.toString().isEmpty() || !isWebUrl(url.toString())) return std::nullopt;
        BrowserMessage m{BrowserMessage::Kind::download, url.toString(), std::nullopt};
        const QJsonValue name = o.value(u"name");
        if (name.isString() && !name.toString().isEmpty()) m.name = name.toString();
        return m;
    }
    if (o.value(u"__zorbelSniff") == QJsonValue(true)) {
        if (!url.isString() || !_looksLikeMedia(url.toString()) || !isWebUrl(url.toString())) return std::nullopt;
        return BrowserMessage{BrowserMessage::Kind::media, url.toString(), std::nullopt};
    }
    return std::nullopt;
}

QString webChannelScript() {
    // Shipped inside the QtWebChannel library.
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // With an empty library the bridge's QWebChannel constructor throws, its catch leaves bridge
    // null, and clicks keep their normal navigation because __zorbelPost answers false.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// The channel connects asynchronously; the waiting reports are then sent in the order they came,
// and a 501st one waiting is refused. The host object must be registered as "zorbelHost", or
// bridge stays null and the queue is not sent.
QString bridgeScript() {
    // A report (queue = true) made before the channel is up waits for it, up to a bound; a click's
    // post answers at once whether it went through.
    return QStringLiteral(R"JS((function () {
  var bridge = null;
  var waiting = [];
  var send = function (message) {
    try {
      bridge.postMessage(JSON.stringify(message));
      return true;
    } catch (e) {
      return false;
    }
  };
  try {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.zorbelHost || null;
      if (!bridge) return;
      var queued = waiting;
      waiting = [];
      queued.forEach(send);
    });
  } catch (e) {}
  window.__zorbelPost = function (message, queue) {
    if (bridge) return send(message);
    if (queue !== true || waiting.length >= 500) return false;
    waiting.push(message);
    return true;
  };
})();
)JS");
}

// The buffered option also delivers resources loaded before the observer started, and the
// one-second scan finds media elements whose source appears later. A URL joins seen before it is
// posted, so repeated scans post it once; past 10000 URLs new ones are ignored.
QString sniffScript() {
    return QStringLiteral(R"JS((function () {
  try {
    var seen = new Set();
    var report = function (value) {
      try {
        if (!value) return;
        var url = String(value);
        if (!url || seen.has(url) || seen.size >= 10000) return;
        seen.add(url);
        if (typeof window.__zorbelPost === 'function') window.__zorbelPost({ __zorbelSniff: true, url: url }, true);
      } catch (e) {}
    };
    try {
      if (typeof PerformanceObserver === 'function') {
        new PerformanceObserver(function (list) {
          try {
            list.getEntries().forEach(function (entry) { report(entry.name); });
          } catch (e) {}
        }).observe({ type: 'resource', buffered: true });
      }
    } catch (e) {}
    setInterval(function () {
      try {
        document.querySelectorAll('video,audio,source').forEach(function (el) {
          report(el.currentSrc || el.src);
        });
      } catch (e) {}
    }, 1000);
  } catch (e) {}
})();
)JS");
}

QString _downloadClickJs() {
    static const QString script = [] {
        QStringList quoted;
        for (std::string_view ext : kDownloadableExtensions)
            quoted << u'\'' + QLatin1String(ext.data(), qsizetype(ext.size())) + u'\'';
        // Listens in the capture phase, ahead of handlers on the link itself, and leaves clicks
        // inside frames alone. __zorbelPost is called without its queue argument, so while the
        // channel is still connecting it answers false and the browser follows the link as usual.
        return QStringLiteral(R"JS((function () {
  try {
    var extensions = new Set([%1]);
    var namesFile = function (href) {
      try {
        var path = new URL(href, document.location.href).pathname.toLowerCase();
        var dot = path.lastIndexOf('.');
        return dot > 0 && extensions.has(path.substring(dot + 1));
      } catch (e) {
        return false;
      }
    };
    var post = function (message) {
      try {
        return typeof window.__zorbelPost === 'function' && window.__zorbelPost(message) === true;
      } catch (e) {
        return false;
      }
    };
    document.addEventListener('click', function (event) {
      try {
        if (window.top !== window) return;
        if (event.defaultPrevented || event.button !== 0) return;
        var target = event.target;
        if (!target || typeof target.closest !== 'function') return;
        var link = target.closest('a[href]');
        if (!link) return;
        var href = link.href || '';
        if (!/^https?:/i.test(href)) return;
        if (!link.hasAttribute('download') && !namesFile(href)) return;
        var name = link.getAttribute('download') || '';
        if (post({ __zorbelDownload: true, url: href, name: name })) {
          event.preventDefault();
          event.stopPropagation();
        }
      } catch (e) {}
    }, true);
  } catch (e) {}
})();
)JS")
            .arg(quoted.join(u','));
    }();
    return script;
}

} // namespace zorbel::browser
