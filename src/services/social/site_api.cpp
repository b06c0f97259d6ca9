#include "services/social/site_api.h"

#include <QUrl>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async.h"

namespace zorbel::social {

namespace {

QCoro::Task<PageResponse> exchange(FetchContext *ctx, ApiRequest request) {
    HttpRequest req;
    req.method = request.method;
    req.url = QUrl(request.url, QUrl::StrictMode);
    if (!req.url.isValid() || req.url.host().isEmpty())
        throw HttpClientError(HttpClientError::Kind::BadUrl, QStringLiteral("Invalid URL: ") + request.url);
    req.headers = std::move(request.headers);
    req.body = std::move(request.body);
    req.maxRedirects = request.maxRedirects;
    req.headersTimeout = std::chrono::seconds(request.timeoutSec);
    // Only the call above touches the context: past the first wait the context may be gone (a timed
    // out exchange goes on until its client is closed).
    auto sending = ctx->http().send(std::move(req));
    auto reading = readWholeResponse(std::move(sending), std::make_shared<std::shared_ptr<HttpBody>>());
    co_return co_await std::move(reading);
}

// Builds an ordered tree from the parser's events. Members are appended to the object's list
// directly (the ordered map's own insert searches the list, which would make a parse quadratic); a
// per-object index finds repeated names.
class OrderedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;
    using Members = std::vector<std::pair<const std::string, Json>>;

    explicit OrderedBuilder(Json &root) : _root(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    bool number_float(number_float_t v, const string_t &) { return value(v); }
    bool string(string_t &v) { return value(std::move(v)); }
    bool binary(binary_t &v) { return value(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t &k) {
        Frame &top = _stack.back();
        Members &members = top.node->get_ref<Json::object_t &>();
        const auto seen = top.index.find(k);
        if (seen != top.index.end()) {
            _member = &members[seen->second].second; // a later member of the same name replaces the earlier
            *_member = nullptr;
            return true;
        }
        if (members.size() >= kSiteJsonKeys) {
            limit = QStringLiteral("JSON object with more than %1 keys").arg(kSiteJsonKeys);
            return false;
        }
        top.index.emplace(k, members.size());
        members.emplace_back(std::move(k), nullptr);
        _member = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
        syntaxError = QString::fromUtf8(e.what());
        return false;
    }

    QString limit;
    QString syntaxError;

private:
    struct Frame {
        Json *node;
        std::unordered_map<std::string, std::size_t> index; // member name → position (objects only)
    };

    Json *place(Json &&v) {
        if (_stack.empty()) {
            _root = std::move(v);
            return &_root;
        }
        Json &top = *_stack.back().node;
        if (top.is_array()) {
            auto &array = top.get_ref<Json::array_t &>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *_member = std::move(v);
        return _member;
    }
    bool value(Json &&v) {
        place(std::move(v));
        return true;
    }
    bool open(Json &&container) {
        if (int(_stack.size()) >= kSiteJsonDepth) {
            limit = QStringLiteral("JSON nested deeper than %1 levels").arg(kSiteJsonDepth);
            return false;
        }
        _stack.push_back(Frame{place(std::move(container)), {}});
        return true;
    }
    bool close() {
        _stack.pop_back();
        return true;
    }

    Json &_root;
    std::vector<Frame> _stack;
    Json *_member = nullptr;
};

struct Decoded {
    std::optional<Json> value;
    QString syntaxError;
};

Decoded decode(QByteArrayView bytes) {
    Json root;
    OrderedBuilder builder(root);
    const char *begin = bytes.data();
    const bool ok = Json::sax_parse(begin, begin + bytes.size(), &builder);
    if (!builder.limit.isEmpty()) throw JsonTypeError(builder.limit);
    if (!ok || !builder.syntaxError.isEmpty())
        return {std::nullopt, builder.syntaxError.isEmpty() ? QStringLiteral("no JSON") : builder.syntaxError};
    return {std::move(root), {}};
}

} // namespace

QCoro::Task<PageResponse> siteSend(FetchContext &ctx, ApiRequest request) {
    const auto limit = std::chrono::seconds(request.timeoutSec);
    auto exchanging = exchange(&ctx, std::move(request));
    auto limited = withTimeout(std::move(exchanging), limit);
    PageResponse response = co_await std::move(limited);
    co_return response;
}

QCoro::Task<std::optional<PageResponse>> siteTrySend(FetchContext &ctx, ApiRequest request) {
    try {
        auto sending = siteSend(ctx, std::move(request));
        PageResponse response = co_await std::move(sending);
        co_return response;
    } catch (...) {
        co_return std::nullopt;
    }
}

Json decodeSiteJson(QByteArrayView bytes, const char *what) {
    Decoded d = decode(bytes);
    if (!d.value) throw JsonTypeError(QStringLiteral("%1 is no JSON (%2)").arg(QString::fromLatin1(what), d.syntaxError));
    return std::move(*d.value);
}

std::optional<Json> tryDecodeSiteJson(QByteArrayView bytes) { return decode(bytes).value; }

const Json *objectAt(const Json &root, std::initializer_list<const char *> path) {
    const Json *at = &root;
    for (const char *step : path) {
        if (!at->is_object())
            throw JsonTypeError(QStringLiteral("\"%1\" is inside %2, not an object")
                                    .arg(QString::fromUtf8(step), QString::fromUtf8(at->type_name())));
        at = json::optObject(*at, step);
        if (!at) return nullptr;
    }
    return at;
}

} // namespace zorbel::social
