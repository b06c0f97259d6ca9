#include "youtube_client/common/html_document.h"

#include <gumbo.h>

#include <QRegularExpression>

#include <functional>
#include <vector>

#include "youtube_client/common/errors.h"

namespace zorbel {

namespace {

// ---- selectors -------------------------------------------------------------------------------

struct AttributeTest {
    QString name; // lower case
    std::optional<QString> value;
};

struct Compound {
    QString tag; // lower case; empty for any
    QStringList ids;
    QStringList classes;
    QList<AttributeTest> attributes;
};

using Selector = QList<Compound>; // left to right, each a descendant of the one before

bool isNameChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'); }

Selector parseSelector(const QString &text) {
    auto fail = [&text]() { return ArgumentError(QStringLiteral("selector"), text, QStringLiteral("Unsupported selector")); };
    Selector out;
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto name = [&]() {
        const qsizetype start = i;
        while (i < n && isNameChar(text[i])) ++i;
        if (i == start) throw fail();
        return text.mid(start, i - start);
    };
    while (i < n) {
        while (i < n && text[i].isSpace()) ++i;
        if (i >= n) break;
        Compound c;
        if (isNameChar(text[i])) c.tag = name().toLower();
        while (i < n && !text[i].isSpace()) {
            const QChar k = text[i++];
            if (k == QLatin1Char('#')) {
                c.ids << name();
            } else if (k == QLatin1Char('.')) {
                c.classes << name();
            } else if (k == QLatin1Char('[')) {
                AttributeTest a;
                a.name = name().toLower();
                if (i < n && text[i] == QLatin1Char('=')) {
                    ++i;
                    if (i < n && (text[i] == QLatin1Char('"') || text[i] == QLatin1Char('\''))) {
                        const QChar quote = text[i++];
                        const qsizetype end = text.indexOf(quote, i);
                        if (end < 0) throw fail();
                        a.value = text.mid(i, end - i);
                        i = end + 1;
                    } else {
                        a.value = name();
                    }
                }
                if (i >= n || text[i] != QLatin1Char(']')) throw fail();
                ++i;
                c.attributes << a;
            } else {
                throw fail();
            }
        }
        out << c;
    }
    if (out.isEmpty()) throw fail();
    return out;
}

QString tagNameOf(const GumboNode *node) {
    const GumboElement &e = node->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return QString::fromLatin1(gumbo_normalized_tagname(e.tag));
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    return QString::fromUtf8(piece.data, qsizetype(piece.length)).toLower();
}

std::optional<QString> attributeOf(const GumboNode *node, const QString &name) {
    const GumboVector &attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto *a = static_cast<const GumboAttribute *>(attrs.data[i]);
        if (QString::fromUtf8(a->name).compare(name, Qt::CaseInsensitive) == 0) return QString::fromUtf8(a->value);
    }
    return std::nullopt;
}

bool isElement(const GumboNode *node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

bool matches(const GumboNode *node, const Compound &c) {
    if (!isElement(node)) return false;
    if (!c.tag.isEmpty() && tagNameOf(node) != c.tag) return false;
    for (const QString &id : c.ids)
        if (attributeOf(node, QStringLiteral("id")) != id) return false;
    if (!c.classes.isEmpty()) {
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        const QStringList own = attributeOf(node, QStringLiteral("class")).value_or(QString()).split(blanks, Qt::SkipEmptyParts);
        for (const QString &cls : c.classes)
            if (!own.contains(cls)) return false;
    }
    for (const AttributeTest &a : c.attributes) {
        const auto v = attributeOf(node, a.name);
        if (!v || (a.value && *v != *a.value)) return false;
    }
    return true;
}

// Matches the selector's last compound on `node` and the others on its ancestors below `scope`.
bool matches(const GumboNode *node, const Selector &selector, const GumboNode *scope) {
    if (!matches(node, selector.last())) return false;
    qsizetype k = selector.size() - 2;
    for (const GumboNode *p = node->parent; k >= 0 && p && p != scope; p = p->parent)
        if (matches(p, selector[k])) --k;
    return k < 0;
}

const GumboVector *childrenOf(const GumboNode *node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (isElement(node)) return &node->v.element.children;
    return nullptr;
}

// Every traversal below keeps its own stack of (node, next child) on the heap: a page may nest
// as deep as it likes without using up the thread's stack.
struct Frame {
    const GumboNode *node;
    unsigned next = 0;
};

// Visits the element descendants of `node` in document order; stops when visit returns false.
void walk(const GumboNode *node, const std::function<bool(const GumboNode *)> &visit) {
    std::vector<Frame> stack{{node}};
    while (!stack.empty()) {
        Frame &top = stack.back();
        const GumboVector *children = childrenOf(top.node);
        if (!children || top.next >= children->length) {
            stack.pop_back();
            continue;
        }
        const auto *child = static_cast<const GumboNode *>(children->data[top.next++]);
        if (!isElement(child)) continue;
        if (!visit(child)) return;
        stack.push_back({child});
    }
}

// ---- text and serialization ----------------------------------------------------------------

void appendText(const GumboNode *node, QByteArray &out) {
    std::vector<const GumboNode *> stack{node};
    while (!stack.empty()) {
        const GumboNode *n = stack.back();
        stack.pop_back();
        switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE: out += n->v.text.text; break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const GumboVector &children = n->v.element.children;
            for (unsigned i = children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode *>(children.data[i]));
            break;
        }
        default: break;
        }
    }
}

bool isVoidTag(const QString &tag) {
    static const QStringList voids = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr"};
    return voids.contains(tag);
}

bool isRawTextTag(const QString &tag) {
    static const QStringList raw = {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext", "noscript"};
    return raw.contains(tag);
}

void escapeInto(const char *text, bool attributeMode, QByteArray &out) {
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '&') out += "&amp;";
        else if (c == 0xC2 && static_cast<unsigned char>(p[1]) == 0xA0) {
            out += "&nbsp;";
            ++p;
        } else if (attributeMode && c == '"') out += "&quot;";
        else if (!attributeMode && c == '<') out += "&lt;";
        else if (!attributeMode && c == '>') out += "&gt;";
        else out += char(c);
    }
}

// Writes what comes before a node's children (all of a node without children); false when the
// node has no children or end tag to write.
bool openNode(const GumboNode *node, QByteArray &out) {
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT: {
        const GumboDocument &d = node->v.document;
        if (d.has_doctype) out += QByteArray("<!DOCTYPE ") + d.name + ">";
        return true;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
        const QString name = tagNameOf(node);
        const QByteArray tag = name.toUtf8();
        out += '<' + tag;
        const GumboVector &attrs = node->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
            const auto *a = static_cast<const GumboAttribute *>(attrs.data[i]);
            out += QByteArray(" ") + a->name + "=\"";
            escapeInto(a->value, true, out);
            out += '"';
        }
        out += '>';
        return !isVoidTag(name);
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE: {
        const GumboNode *parent = node->parent;
        if (parent && isElement(parent) && isRawTextTag(tagNameOf(parent))) out += node->v.text.text;
        else escapeInto(node->v.text.text, false, out);
        return false;
    }
    case GUMBO_NODE_CDATA: out += QByteArray("<![CDATA[") + node->v.text.text + "]]>"; return false;
    case GUMBO_NODE_COMMENT: out += QByteArray("<!--") + node->v.text.text + "-->"; return false;
    }
    return false;
}

void serialize(const GumboNode *node, QByteArray &out) {
    if (!openNode(node, out)) return;
    std::vector<Frame> stack{{node}};
    while (!stack.empty()) {
        Frame &top = stack.back();
        const GumboVector *children = childrenOf(top.node);
        if (top.next < children->length) {
            const auto *child = static_cast<const GumboNode *>(children->data[top.next++]);
            if (openNode(child, out)) stack.push_back({child});
            continue;
        }
        if (isElement(top.node)) out += "</" + tagNameOf(top.node).toUtf8() + '>';
        stack.pop_back();
    }
}

} // namespace

QString HtmlElement::tagName() const { return _node ? tagNameOf(_node) : QString(); }

std::optional<QString> HtmlElement::attribute(const QString &name) const {
    if (!_node) return std::nullopt;
    return attributeOf(_node, name);
}

QString HtmlElement::text() const {
    if (!_node) return {};
    QByteArray out;
    appendText(_node, out);
    return QString::fromUtf8(out);
}

QString HtmlElement::outerHtml() const {
    if (!_node) return {};
    QByteArray out;
    serialize(_node, out);
    return QString::fromUtf8(out);
}

// Gumbo frees its tree recursively, which a deep enough page turns into a stack overflow. Every
// allocation of a parse comes from an arena of the document instead, released at once with it.
struct HtmlDocument::Arena {
    static constexpr std::size_t kBlock = 1024 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    char *next = nullptr;
    std::size_t left = 0;

    static void *allocate(void *userdata, std::size_t size) {
        auto *a = static_cast<Arena *>(userdata);
        size = (size + 15) & ~std::size_t(15);
        if (size > kBlock / 16) {
            a->blocks.emplace_back(new char[size]);
            return a->blocks.back().get();
        }
        if (size > a->left) {
            a->blocks.emplace_back(new char[kBlock]);
            a->next = a->blocks.back().get();
            a->left = kBlock;
        }
        void *p = a->next;
        a->next += size;
        a->left -= size;
        return p;
    }
    static void release(void *, void *) {}
};

std::shared_ptr<HtmlDocument> HtmlDocument::parse(const QString &text) {
    std::shared_ptr<HtmlDocument> doc(new HtmlDocument());
    doc->_source = text.toUtf8();
    doc->_arena = std::make_unique<Arena>();
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = doc->_arena.get();
    options.max_errors = 0; // recording errors copies the open elements for each: quadratic on hostile pages
    doc->_output = gumbo_parse_with_options(&options, doc->_source.constData(), std::size_t(doc->_source.size()));
    return doc;
}

HtmlDocument::~HtmlDocument() = default; // the arena holds the whole parse

HtmlElement HtmlDocument::documentElement() const { return HtmlElement(_output->root); }

HtmlElement HtmlDocument::body() const {
    const GumboNode *html = _output->root;
    const GumboVector &children = html->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto *child = static_cast<const GumboNode *>(children.data[i]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return HtmlElement(child);
    }
    return {};
}

HtmlElement HtmlDocument::querySelector(const QString &selector, HtmlElement scope) const {
    const Selector s = parseSelector(selector);
    const GumboNode *from = scope ? scope.node() : _output->document;
    const GumboNode *found = nullptr;
    walk(from, [&](const GumboNode *node) {
        if (!matches(node, s, from)) return true;
        found = node;
        return false;
    });
    return HtmlElement(found);
}

std::vector<HtmlElement> HtmlDocument::querySelectorAll(const QString &selector, HtmlElement scope) const {
    const Selector s = parseSelector(selector);
    const GumboNode *from = scope ? scope.node() : _output->document;
    std::vector<HtmlElement> out;
    walk(from, [&](const GumboNode *node) {
        if (matches(node, s, from)) out.emplace_back(node);
        return true;
    });
    return out;
}

const QString &HtmlDocument::outerHtml() const {
    if (!_outerHtml) {
        QByteArray out;
        serialize(_output->document, out);
        _outerHtml = QString::fromUtf8(out);
    }
    return *_outerHtml;
}

} // namespace zorbel
