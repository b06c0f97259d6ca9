#pragma once

// An HTML document parsed by gumbo (the HTML5 parsing algorithm, so a document always has a head
// and a body, as in a browser), with the few CSS selector forms the YouTube client queries:
// a compound of an optional tag name, "#id", ".class", "[attr]" and "[attr=value]" (value bare or
// quoted), and compounds joined by blanks for "descendant of". Matching follows the browser:
// tag and attribute names without regard to case, ids, classes and values exactly.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace zorbel {

class HtmlDocument;

// A handle on one element of a document; valid while the document lives.
class HtmlElement {
public:
    HtmlElement() = default;
    explicit HtmlElement(const GumboInternalNode *node) : _node(node) {}
    bool isNull() const noexcept { return !_node; }
    explicit operator bool() const noexcept { return _node; }

    // The tag name in lower case.
    QString tagName() const;
    std::optional<QString> attribute(const QString &name) const;
    // The text of every text node inside, in document order (the DOM's textContent).
    QString text() const;
    // The element serialized as HTML (script and style contents unchanged).
    QString outerHtml() const;

    const GumboInternalNode *node() const noexcept { return _node; }

private:
    const GumboInternalNode *_node = nullptr;
};

class HtmlDocument {
public:
    // Caps on a page, checked on a rough reading of its tags before parsing: the start tags, and
    // the nesting of elements that must be closed (those whose end tag may be left out, void ones
    // and self-closing ones in svg or math do not count), the attributes of one tag and of the
    // whole page. Past them parse() fails with FormatException.
    static constexpr int kMaxDepth = 512;
    static constexpr qint64 kMaxTags = 100000;
    static constexpr int kMaxAttributesPerTag = 256;
    static constexpr qint64 kMaxAttributes = 200000;

    static std::shared_ptr<HtmlDocument> parse(const QString &text);
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument &) = delete;
    HtmlDocument &operator=(const HtmlDocument &) = delete;

    HtmlElement documentElement() const; // <html>
    HtmlElement body() const;            // null when there is none

    // The first element (in document order) inside `scope` (the whole document when null) that
    // matches; null when none does. A selector outside the supported forms fails with
    // ArgumentError.
    HtmlElement querySelector(const QString &selector, HtmlElement scope = {}) const;
    std::vector<HtmlElement> querySelectorAll(const QString &selector, HtmlElement scope = {}) const;

    // The whole document serialized as HTML, computed once.
    const QString &outerHtml() const;

private:
    HtmlDocument() = default;
    struct Arena;
    std::unique_ptr<Arena> _arena;
    GumboInternalOutput *_output = nullptr; // in the arena
    QByteArray _source; // gumbo points into it
    mutable std::optional<QString> _outerHtml;
};

} // namespace zorbel
