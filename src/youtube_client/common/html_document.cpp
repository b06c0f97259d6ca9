#include "youtube_client/common/html_document.h"

#include <gumbo.h>

#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <initializer_list>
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

// ---- a bound on the tree before gumbo builds it ------------------------------------------------

// Gumbo checks the open elements for every start tag, so its work grows with the number of tags
// times the depth of the tree: 80,000 nested <div> (400 KB) take half a minute. Before parsing,
// the tags are read roughly to bound both. A start tag opens an element unless it is void, its end
// tag may be left out (such elements close when a sibling or an ancestor's end comes, so they add
// little depth), or it closes itself inside svg or math. An end tag closes the nearest open element
// of its name and is passed over when there is none. Raw text (script, style...) is skipped to its
// end tag. What this counts stays within a small factor of the depth gumbo builds.
// Gumbo also compares each attribute of a tag with those before it (a repeated name is dropped), so
// one tag's attributes cost the square of their number: 200,000 on one element held it for minutes.
// The attributes of every tag, end tags included (gumbo reads those too), are counted on the way.
struct TagBound {
    int depth = 0;
    qint64 tags = 0;
    int mostAttributes = 0; // on one tag
    qint64 attributes = 0;
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHtmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool inList(const QByteArray &name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

// False when the text passes a cap; `bound` then holds what was counted so far.
bool boundTags(const QByteArray &html, int maxDepth, qint64 maxTags, int maxPerTag, qint64 maxAttributes, TagBound &bound) {
    const char *p = html.constData();
    const qsizetype n = html.size();
    std::vector<std::pair<QByteArray, bool>> open; // name, inside svg or math
    int htmlAttributes = 0, bodyAttributes = 0;
    qsizetype i = 0;
    auto skipPast = [&](const char *end, qsizetype from) {
        const qsizetype at = html.indexOf(end, from);
        return at < 0 ? n : at + qsizetype(qstrlen(end));
    };
    while (i < n) {
        const qsizetype lt = html.indexOf('<', i);
        if (lt < 0 || lt + 1 >= n) break;
        i = lt + 1;
        const bool end = p[i] == '/';
        if (!end && !isAsciiLetter(p[i])) {
            if (p[i] == '!' && i + 2 < n && p[i + 1] == '-' && p[i + 2] == '-') i = skipPast("-->", i + 3);
            else if (p[i] == '!' || p[i] == '?') i = skipPast(">", i);
            continue; // a "<" of text
        }
        if (end) {
            ++i;
            if (i >= n || !isAsciiLetter(p[i])) {
                i = skipPast(">", i);
                continue;
            }
        }
        const qsizetype nameStart = i;
        while (i < n && !isHtmlBlank(p[i]) && p[i] != '/' && p[i] != '>') ++i;
        const QByteArray name = html.mid(nameStart, i - nameStart).toLower();
        // The attributes, to the ">" that ends the tag. Every later <html> or <body> start tag adds
        // its new attributes to the one element (each looked up among those it has), so theirs
        // count as the attributes of one tag.
        bool selfClosing = false;
        int own = 0;
        int &attributes = end ? own : name == "html" ? htmlAttributes : name == "body" ? bodyAttributes : own;
        while (i < n && p[i] != '>') {
            if (isHtmlBlank(p[i])) {
                ++i;
            } else if (p[i] == '/') {
                selfClosing = i + 1 < n && p[i + 1] == '>';
                ++i;
            } else {
                selfClosing = false;
                bound.mostAttributes = std::max(bound.mostAttributes, ++attributes);
                if (attributes > maxPerTag || ++bound.attributes > maxAttributes) return false;
                ++i; // an attribute name may begin with "="
                while (i < n && !isHtmlBlank(p[i]) && p[i] != '/' && p[i] != '>' && p[i] != '=') ++i;
                while (i < n && isHtmlBlank(p[i])) ++i;
                if (i < n && p[i] == '=') {
                    ++i;
                    while (i < n && isHtmlBlank(p[i])) ++i;
                    if (i < n && (p[i] == '"' || p[i] == '\'')) {
                        const qsizetype close = html.indexOf(p[i], i + 1);
                        i = close < 0 ? n : close + 1;
                    } else {
                        while (i < n && !isHtmlBlank(p[i]) && p[i] != '>') ++i;
                    }
                }
            }
        }
        ++i; // past ">"
        if (end) {
            for (std::size_t k = open.size(); k-- > 0;) {
                if (open[k].first == name) {
                    open.resize(k);
                    break;
                }
            }
            continue;
        }
        if (++bound.tags > maxTags) return false;
        if (inList(name, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"})) {
            // Raw text, to the end tag of the same name.
            for (;;) {
                const qsizetype close = html.indexOf("</", i);
                if (close < 0) return true;
                i = close + 2;
                const qsizetype after = i + name.size();
                if (html.mid(i, name.size()).toLower() == name && (after >= n || isHtmlBlank(p[after]) || p[after] == '/' || p[after] == '>')) {
                    i = skipPast(">", i);
                    break;
                }
            }
            continue;
        }
        if (name == "plaintext") return true;
        const bool foreign = !open.empty() && open.back().second;
        if (inList(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input", "keygen", "link", "meta",
                          "param", "source", "track", "wbr"}))
            continue;
        if (inList(name, {"p", "li", "dt", "dd", "option", "optgroup", "rb", "rt", "rtc", "rp", "tr", "td", "th", "thead", "tbody", "tfoot",
                          "colgroup", "caption", "html", "head", "body"}))
            continue;
        if (selfClosing && foreign) continue;
        open.emplace_back(name, foreign || name == "svg" || name == "math");
        bound.depth = std::max(bound.depth, int(open.size()));
        if (bound.depth > maxDepth) return false;
    }
    return true;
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
    TagBound bound;
    if (!boundTags(doc->_source, kMaxDepth, kMaxTags, kMaxAttributesPerTag, kMaxAttributes, bound)) {
        if (bound.tags > kMaxTags) throw FormatException(QStringLiteral("HTML page with more than %1 tags").arg(kMaxTags));
        if (bound.mostAttributes > kMaxAttributesPerTag)
            throw FormatException(QStringLiteral("HTML element with more than %1 attributes").arg(kMaxAttributesPerTag));
        if (bound.attributes > kMaxAttributes)
            throw FormatException(QStringLiteral("HTML page with more than %1 attributes").arg(kMaxAttributes));
        throw FormatException(QStringLiteral("HTML nested deeper than %1 levels").arg(kMaxDepth));
    }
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
