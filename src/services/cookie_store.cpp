/*
 * Keeps one Cookie header per root domain in memory and mirrors the map, sealed with AES-256-GCM,
 * into the preferences. load() only parks a sealed text in _sealed; a key arrives later through
 * _readKey (no dialog) or _obtainKey (after a store), and both pass it to _adopt, which opens the
 * parked text, merges it under the headers in memory and saves. _settle then releases the readers
 * waiting in ensureOpen. Each attempt runs at most once until a reset, tracked by _quiet and
 * _asking, and _generation lets a coroutine notice that a reset happened while it was suspended.
 */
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

// seal and open refuse a key of another length. This size and the nonce's must stay multiples of
// 4, because both are filled with random 32-bit words.
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Bound to the preference the text is stored under, so a sealed text cannot be moved elsewhere.
const QByteArray kAad = QByteArrayLiteral("site_cookies");

// Chosen once, at the first call: the list built into libpsl, else the newest one it finds on the
// system. May be null, and rootDomain then keeps the whole host.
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
    // An address has dots but no registrable domain, so it must leave before the suffix lookup.
    if (h.isEmpty() || h.startsWith(u'[') || !QHostAddress(h).isNull()) return h;
    if (h.count(u'.') < 2) return h;
    const QByteArray utf8 = h.toUtf8();
    if (const psl_ctx_t *ctx = suffixList())
        if (const char *registrable = psl_registrable_domain(ctx, utf8.constData())) return QString::fromUtf8(registrable);
    // Reached without a suffix list, or when the host is itself a public suffix and so has no
    // registrable part.
    return h;
}

// Ten plain bytes give 12 + 10 + 16 = 38 raw bytes, 52 characters of base64 behind the mark. Any
// failure gives an empty string, which _save takes as "leave the stored text alone".
QString CookieStore::seal(const QByteArray &key, const QByteArray &plain) {
    if (key.size() != kKeySize) return {};
    QByteArray nonce(kNonceSize, Qt::Uninitialized);
    // A new nonce for each call: GCM loses its protection when a nonce repeats under the same key.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(nonce.data()), kNonceSize / 4);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int len = 0;
    int total = 0;
    QByteArray tag(kTagSize, Qt::Uninitialized);
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *n = reinterpret_cast<const unsigned char *>(nonce.constData());
    // The order matters: the cipher, then the nonce length, then key and nonce, then the
    // associated data (null output: authenticated but not emitted), then the text. open must pass
    // the same associated data, or the tag fails.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, n) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(kAad.constData()), int(kAad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) != 1)
        return {};
    // len now holds the count of the last update, the text's; the associated data's count was
    // overwritten.
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len) != 1) return {};
    total += len;
    // The tag exists only after the final step.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) return {};
    out.truncate(total);
    return QLatin1String(kProtectedMark) + QString::fromLatin1((nonce + out + tag).toBase64());
}

// Reverses seal by cutting the raw bytes at fixed places: the first 12 are the nonce, the last 16
// the tag, and what lies between is the cipher text.
std::optional<QByteArray> CookieStore::open(const QByteArray &key, const QString &sealed) {
    if (key.size() != kKeySize || !sealed.startsWith(QLatin1String(kProtectedMark))) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(sealed.mid(qsizetype(qstrlen(kProtectedMark))).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Exactly 28 bytes is valid and stands for an empty text; fewer would make the middle part's
    // length negative.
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
    // The tag, set just before, is checked here. Until this succeeds the bytes in out are
    // unverified and must not be returned.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len) != 1) return std::nullopt;
    total += len;
    out.truncate(total);
    return out;
}

namespace {

// The stored text as a map; none when it is not a JSON object. A member whose value is not a
// text ends the map there.
std::optional<QList<QPair<QString, QString>>> parseMap(const QByteArray &text) {
    Json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    QList<QPair<QString, QString>> map;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string()) break;
        map.append({QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>())});
    }
    return map;
}

// Keeps one entry per domain: a known domain gets the new header in its old place, a new one goes
// to the end.
void put(QList<QPair<QString, QString>> &map, const QString &domain, const QString &header) {
    for (auto &entry : map)
        if (entry.first == domain) {
            entry.second = header;
            return;
        }
    map.append({domain, header});
}

} // namespace

// Resets the flags that describe the stored text, but keeps the headers in memory unless a clear
// map replaces them.
QCoro::Task<void> CookieStore::load() {
    auto prefs = Preferences::instance();
    _loaded = true;
    _sealed.reset();
    _clearOnDisk = false;
    _unsaved = false;

    const auto stored = prefs->getString(QLatin1String(kPrefsKey));
    if (!stored || stored->isEmpty()) co_return;
    if (stored->startsWith(QLatin1String(kProtectedMark))) {
        // Opened once the key is at hand: now when this run already holds it, else at the first
        // read or store. Start-up never waits on the keyring.
        _sealed = *stored;
        if (!_key.isEmpty()) _adopt(_key);
        co_return;
    }
    if (auto map = parseMap(stored->toUtf8())) {
        _cookies = std::move(*map);
        // An earlier build's clear text: written back protected with the next save.
        _clearOnDisk = true;
        if (!_key.isEmpty()) _save();
    }
}

// Tests _sealed again after asking, since the key may already have been adopted by then.
QCoro::Task<void> CookieStore::ensureOpen() {
    if (!_sealed) co_return;
    _askQuietly();
    if (!_sealed) co_return;
    // The quiet read gave no key and no dialog is open, so no answer is on its way and waiting
    // would only cost the reader kKeyWait.
    if (_quiet == Attempt::done && _asking != Attempt::running) co_return;
    Promise<void> opened;
    _waiting.append(opened);
    try {
        auto waiting = withTimeout([](Promise<void> p) -> QCoro::Task<void> { co_await p; }(opened), kKeyWait,
                                   QStringLiteral("site cookie key"));
        co_await std::move(waiting);
    } catch (const TimeoutError &) {
        // The keyring is slow to answer: the reader goes on with what is in memory.
    }
}

// Does nothing once an attempt was made, so repeated reads of cookies cause a single query of the
// secret store.
void CookieStore::_askQuietly() {
    if (_quiet != Attempt::none || _key.size() == kKeySize) return;
    auto secrets = SecretStore::instance();
    if (!secrets) {
        _quiet = Attempt::done;
        return;
    }
    _quiet = Attempt::running;
    detach(_readKey(_generation), QStringLiteral("cookie key read"));
}

QCoro::Task<void> CookieStore::_readKey(int generation) {
    std::shared_ptr<SecretStore> secrets = SecretStore::instance();
    SecretRead got;
    if (secrets) {
        auto reading = secrets->read(QString::fromLatin1(kSecretName), Prompting::never);
        got = co_await std::move(reading);
    }
    // A reset came during the read: its answer belongs to the old state and must not touch the new
    // one.
    if (generation != _generation) co_return;
    // Must come before _askUser below, which returns at once while the quiet read counts as
    // running.
    _quiet = Attempt::done;
    if (got.status == SecretRead::Status::found && got.value.size() == kKeySize) _adopt(got.value);
    else if (_unsaved) _askUser();
    _settle();
}

// Reached when a change waits for a key, either from _save or from a quiet read that ended without
// one.
void CookieStore::_askUser() {
    if (_asking != Attempt::none || _key.size() == kKeySize) return;
    // A quiet read under way goes first: when it finds the key, nobody is asked anything.
    if (_quiet == Attempt::running) return;
    auto secrets = SecretStore::instance();
    _asking = Attempt::running;
    if (!secrets) {
        _asking = Attempt::done;
        _settle();
        return;
    }
    detach(_obtainKey(_generation), QStringLiteral("cookie key"));
}

// Reads the key with a dialog allowed, and creates one only when the store reports that none
// exists. Any other answer leaves the key empty, so that an existing key which could not be read
// is not replaced and the map sealed under it stays readable.
QCoro::Task<void> CookieStore::_obtainKey(int generation) {
    std::shared_ptr<SecretStore> secrets = SecretStore::instance();
    // A locked keyring may be unlocked now: the user stored a cookie.
    auto reading = secrets->read(QString::fromLatin1(kSecretName), Prompting::allowed);
    const SecretRead got = co_await std::move(reading);
    if (generation != _generation) co_return;
    QByteArray key;
    if (got.status == SecretRead::Status::found && got.value.size() == kKeySize) {
        key = got.value;
    } else if (got.status == SecretRead::Status::absent) {
        QByteArray fresh(kKeySize, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(fresh.data()), kKeySize / 4);
        auto writing = secrets->write(QString::fromLatin1(kSecretName), fresh);
        const bool stored = co_await std::move(writing);
        // The write suspended the coroutine a second time, so the generation is tested a second
        // time.
        if (generation != _generation) co_return;
        // A key the store did not keep is not used: a map sealed under it could not be opened by
        // the next run.
        if (stored) key = fresh;
    }
    _asking = Attempt::done;
    if (!key.isEmpty()) _adopt(key);
    _settle();
}

// Memory wins over the stored map: stored a=1, b=2 with b=3, c=4 in memory gives a=1, b=3, c=4.
// The merge has to precede the save, which would otherwise overwrite the stored entries with only
// those in memory.
void CookieStore::_adopt(const QByteArray &key) {
    _key = key;
    if (_sealed) {
        const std::optional<QByteArray> opened = open(_key, *_sealed);
        _sealed.reset();
        // A map whose key is gone is ignored; one that opens is the older state, under the
        // changes made in memory since.
        if (auto stored = opened ? parseMap(*opened) : std::nullopt) {
            for (const auto &entry : _cookies) put(*stored, entry.first, entry.second);
            _cookies = std::move(*stored);
        }
    }
    if (_unsaved || _clearOnDisk) _save();
}

// Called after each attempt ends. Readers stay waiting while either attempt runs, since that one
// may still bring the key.
void CookieStore::_settle() {
    if (_key.isEmpty() && _asking == Attempt::done && !_saidMemoryOnly) {
        _saidMemoryOnly = true;
        qDebug().noquote() << QStringLiteral("CookieStore: no secret store answers; cookies are kept for this run only");
    }
    if (_quiet == Attempt::running || _asking == Attempt::running) return;
    // No key in sight: a stored map stays as it is on disk, unopened, for a later run.
    const auto waiting = std::exchange(_waiting, {});
    for (Promise<void> p : waiting) p.resolve();
}

// Answers from memory at once: while the stored map is still sealed, the result can be none for a
// site it holds.
std::optional<QString> CookieStore::forUrl(const QString &url) {
    if (_sealed) _askQuietly();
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
    put(_cookies, domain, header);
    // Set before saving, because _save asks for a key only when a change is waiting.
    _unsaved = true;
    _save();
    qDebug().noquote() << QStringLiteral("CookieStore: saved cookies for ") + domain;
}

// With _sealed dropped, a key that arrives later finds nothing to open, so the forgotten headers
// cannot return through the merge in _adopt.
void CookieStore::clearAll() {
    _cookies.clear();
    // The stored map goes too, opened or not.
    _sealed.reset();
    _unsaved = true;
    _save();
}

QByteArray CookieStore::_storedJson() const {
    Json doc = Json::object();
    for (const auto &entry : _cookies) doc[entry.first.toStdString()] = entry.second.toStdString();
    return json::dump(doc);
}

// With a key the whole map is sealed and written. Without one, an empty map is written as "{}",
// and anything else stays in memory until _adopt calls here again.
void CookieStore::_save() {
    // Before load nothing is written.
    if (!_loaded) return;
    auto prefs = Preferences::instance();
    if (_key.size() != kKeySize) {
        // The test of _sealed matters: memory can be empty merely because the stored map is not
        // open yet, and writing "{}" would then erase it.
        if (_cookies.isEmpty() && !_sealed) {
            // An empty map holds no secret: it needs no key, and the old text (clear or not) goes.
            prefs->setString(QLatin1String(kPrefsKey), QStringLiteral("{}"));
            prefs->flush();
            _clearOnDisk = false;
            _unsaved = false;
            return;
        }
        // The clear text never reaches the disk: written once a key is at hand.
        if (_unsaved) _askUser();
        return;
    }
    const QString sealed = seal(_key, _storedJson());
    // Leaves the stored text and both flags as they are, so the next save tries again.
    if (sealed.isEmpty()) return;
    prefs->setString(QLatin1String(kPrefsKey), sealed);
    prefs->flush();
    _clearOnDisk = false;
    _unsaved = false;
}

void CookieStore::_resetForTests() {
    _cookies.clear();
    _loaded = false;
    _key.clear();
    _sealed.reset();
    _clearOnDisk = false;
    _unsaved = false;
    _quiet = Attempt::none;
    _asking = Attempt::none;
    _saidMemoryOnly = false;
    // Makes key reads still in flight discard their answers when they resume.
    ++_generation;
    const auto waiting = std::exchange(_waiting, {});
    for (Promise<void> p : waiting) p.resolve();
}

} // namespace zorbel
