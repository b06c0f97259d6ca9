#include "services/cookie_store.h"

#include <QDebug>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStringList>
#include <QUrl>

#include <libpsl.h>
#include <openssl/evp.h>

#include <memory>

#include "core/json.h"
#include "core/preferences.h"
#include "core/secret_store.h"

namespace zorbel {

namespace {

constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Bound to the preference the text is stored under, so a sealed text cannot be moved elsewhere.
const QByteArray kAad = QByteArrayLiteral("site_cookies");

const psl_ctx_t *suffixList() {
    static const psl_ctx_t *ctx = []() -> const psl_ctx_t * {
        if (const psl_ctx_t *builtin = psl_builtin()) return builtin;
        return psl_latest(nullptr);
    }();
    return ctx;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

CookieStore &CookieStore::instance() {
    static CookieStore store;
    return store;
}

QString CookieStore::rootDomain(const QString &host) {
    QString h = host.trimmed().toLower();
    for (const char *prefix : {"www.", "m.", "mbasic.", "web.", "mobile."})
        if (h.startsWith(QLatin1String(prefix))) h = h.mid(qsizetype(qstrlen(prefix)));
    while (h.endsWith(u'.')) h.chop(1);
    if (h.isEmpty() || h.startsWith(u'[') || !QHostAddress(h).isNull()) return h;
    if (h.count(u'.') < 2) return h;
    const QByteArray utf8 = h.toUtf8();
    if (const psl_ctx_t *ctx = suffixList())
        if (const char *registrable = psl_registrable_domain(ctx, utf8.constData())) return QString::fromUtf8(registrable);
    return h;
}

QString CookieStore::seal(const QByteArray &key, const QByteArray &plain) {
    if (key.size() != kKeySize) return {};
    QByteArray nonce(kNonceSize, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), kNonceSize / 4);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    QByteArray tag(kTagSize, Qt::Uninitialized);
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *n = reinterpret_cast<const unsigned char *>(nonce.constData());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(kAad.constData()), int(kAad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) != 1)
        return {};
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len) != 1) return {};
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) return {};
    out.truncate(total);
    return QLatin1String(kProtectedMark) + QString::fromLatin1((nonce + out + tag).toBase64());
}

std::optional<QByteArray> CookieStore::open(const QByteArray &key, const QString &sealed) {
    if (key.size() != kKeySize || !sealed.startsWith(QLatin1String(kProtectedMark))) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(sealed.mid(qsizetype(qstrlen(kProtectedMark))).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < kNonceSize + kTagSize) return std::nullopt;
    const QByteArray &raw = decoded.decoded;
    const QByteArray nonce = raw.left(kNonceSize);
    const QByteArray cipher = raw.mid(kNonceSize, raw.size() - kNonceSize - kTagSize);
    QByteArray tag = raw.right(kTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(cipher.size() + 16, Qt::Uninitialized);
    int len = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *n = reinterpret_cast<const unsigned char *>(nonce.constData());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, n) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(kAad.constData()), int(kAad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          reinterpret_cast<const unsigned char *>(cipher.constData()), int(cipher.size())) != 1)
        return std::nullopt;
    int total = len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len) != 1) return std::nullopt;
    total += len;
    out.truncate(total);
    return out;
}

QCoro::Task<void> CookieStore::load() {
    auto prefs = Preferences::instance();
    _loaded = true;

    // The key: the one the secret store keeps, or a new random one when it keeps none yet.
    _key.clear();
    if (auto secrets = SecretStore::instance()) {
        const SecretRead got = co_await secrets->read(QLatin1String(kSecretName));
        if (got.status == SecretRead::Status::found && got.value.size() == kKeySize) {
            _key = got.value;
        } else if (got.status == SecretRead::Status::absent) {
            QByteArray fresh(kKeySize, Qt::Uninitialized);
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(fresh.data()), kKeySize / 4);
            if (co_await secrets->write(QLatin1String(kSecretName), fresh)) _key = fresh;
        }
    }
    if (_key.isEmpty()) qDebug().noquote() << QStringLiteral("CookieStore: no secret store answers; cookies are kept for this run only");

    const auto stored = prefs->getString(QLatin1String(kPrefsKey));
    if (!stored || stored->isEmpty()) co_return;
    QByteArray text;
    const bool wasPlain = !stored->startsWith(QLatin1String(kProtectedMark));
    if (wasPlain) {
        text = stored->toUtf8();
    } else {
        const auto opened = open(_key, *stored);
        if (!opened) co_return;
        text = *opened;
    }
    Json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception &) {
        co_return;
    }
    if (!doc.is_object()) co_return;
    _cookies.clear();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string()) break;
        _cookies.append({QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>())});
    }
    // A map an earlier build stored in clear is written back protected now.
    if (wasPlain && !_key.isEmpty()) _save();
}

std::optional<QString> CookieStore::forUrl(const QString &url) const {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
    const QString domain = rootDomain(parsed.host());
    for (const auto &entry : _cookies)
        if (entry.first == domain) return entry.second;
    return std::nullopt;
}

void CookieStore::setForUrl(const QString &url, const QString &cookie) {
    const QString header = cookie.trimmed();
    if (header.isEmpty()) return;
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return;
    const QString domain = rootDomain(parsed.host());
    bool replaced = false;
    for (auto &entry : _cookies)
        if (entry.first == domain) {
            entry.second = header;
            replaced = true;
        }
    if (!replaced) _cookies.append({domain, header});
    _save();
    qDebug().noquote() << QStringLiteral("CookieStore: saved cookies for ") + domain;
}

void CookieStore::clearAll() {
    _cookies.clear();
    _save();
}

QByteArray CookieStore::_storedJson() const {
    Json doc = Json::object();
    for (const auto &entry : _cookies) doc[entry.first.toStdString()] = entry.second.toStdString();
    return json::dump(doc);
}

void CookieStore::_save() {
    // Before load, and without a key, nothing is written: the clear text never reaches the disk.
    if (!persists()) return;
    const QString sealed = seal(_key, _storedJson());
    if (sealed.isEmpty()) return;
    auto prefs = Preferences::instance();
    prefs->setString(QLatin1String(kPrefsKey), sealed);
    prefs->flush();
}

void CookieStore::_resetForTests() {
    _cookies.clear();
    _loaded = false;
    _key.clear();
}

} // namespace zorbel
