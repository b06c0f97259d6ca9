#pragma once

// A small read-only XML tree over QXmlStreamReader. Namespaces are not processed: an element keeps
// its full name as written ("yt:segment"), and attributes are known by their local name (any prefix
// dropped). No DTD entity is fetched or expanded beyond what QXmlStreamReader does for internal ones.

#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zorbel {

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
    // The text of this element and of all elements below it, in document order.
    const QString &text() const noexcept { return _text; }

private:
    friend class XmlDocument;
    void collect(const QString &name, std::vector<const XmlElement *> &out) const;

    QString _name;
    QList<QPair<QString, QString>> _attributes;
    std::vector<std::unique_ptr<XmlElement>> _children;
    QString _text;
};

class XmlDocument {
public:
    // Fails with FormatException (the reader's error, line and column) when the text is not
    // well-formed XML.
    static std::shared_ptr<XmlDocument> parse(const QString &text);

    const XmlElement &root() const { return *_root; }
    // Every element of that name in the document, the root included, in document order.
    std::vector<const XmlElement *> findAllElements(const QString &name) const;

private:
    std::unique_ptr<XmlElement> _root;
};

} // namespace zorbel
