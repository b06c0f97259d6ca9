#pragma once

// A small read-only XML tree over QXmlStreamReader. Namespaces are not processed: an element keeps
// its full name as written ("yt:segment"), and attributes are known by their local name (any prefix
// dropped; of two with one local name the later stays). No DTD entity is fetched or expanded beyond
// what QXmlStreamReader does for internal ones.
//
// The text is outside input: the tree is capped in depth, in elements and in attributes per
// element, every walk over it keeps its stack on the heap, and "every element of a name below this
// one" is answered from an index of the document, in time proportional to the answer.

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zorbel {

class XmlDocument;

class XmlElement {
public:
    const QString &name() const noexcept { return _name; }
    const QList<QPair<QString, QString>> &attributes() const noexcept { return _attributes; }
    std::optional<QString> attribute(const QString &localName) const;
    const std::vector<std::unique_ptr<XmlElement>> &children() const noexcept { return _children; }
    // The first direct child element of that name, or null.
    const XmlElement *firstChild(const QString &name) const;
    // Every element of that name below this one (not this one), in document order.
    std::vector<const XmlElement *> descendants(const QString &name) const;
    // The text of this element and of all elements below it, in document order (built on each call:
    // an element keeps only its own text).
    QString text() const;

private:
    friend class XmlDocument;

    QString _name;
    QList<QPair<QString, QString>> _attributes;
    std::vector<std::unique_ptr<XmlElement>> _children;
    // The element's own text chunks, each with the number of child elements before it.
    std::vector<std::pair<std::size_t, QString>> _texts;
    const XmlDocument *_document = nullptr;
    // Position in document order, and the position after its last descendant.
    std::size_t _order = 0, _end = 0;
};

class XmlDocument {
public:
    static constexpr int kMaxDepth = 64;
    static constexpr std::size_t kMaxElements = 1000000;
    static constexpr int kMaxAttributes = 256; // of one element

    // Fails with FormatException (the reader's error, line and column) when the text is not
    // well-formed XML, and when it is past one of the caps above.
    static std::shared_ptr<XmlDocument> parse(const QString &text);

    const XmlElement &root() const { return *_root; }
    // Every element of that name in the document, the root included, in document order.
    std::vector<const XmlElement *> findAllElements(const QString &name) const;

private:
    friend class XmlElement;
    // The elements of `name` whose position lies in [from, to).
    std::vector<const XmlElement *> inRange(const QString &name, std::size_t from, std::size_t to) const;

    std::unique_ptr<XmlElement> _root;
    QHash<QString, std::vector<const XmlElement *>> _byName; // each list in document order
};

} // namespace zorbel
