/*
 * Builds the element tree in one pass and answers name lookups from an index filled in the same
 * pass. parse() first scans the raw text for overloaded tags, then feeds the reader, numbering
 * elements as they open and noting, when one closes, where its subtree ends. A subtree is thus a
 * range of positions, and descendants() and findAllElements() are both inRange() with different
 * bounds. The document owns the elements; the index and the query results hold bare pointers, good
 * only while the document lives.
 */
#include "youtube_client/common/xml_element.h"

#include <QXmlStreamReader>

#include <algorithm>

#include "youtube_client/common/errors.h"

namespace zorbel {

namespace {

// Cuts at the first colon: "yt:segment" gives "segment", and a name without a colon comes back
// whole.
QString localName(QStringView qualified) {
    const qsizetype colon = qualified.indexOf(QLatin1Char(':'));
    return (colon < 0 ? qualified : qualified.mid(colon + 1)).toString();
}

// The reader checks the attributes of an element against each other, which costs the square of
// their number: a tag with too many is refused before the reader sees it. Counts the "=" of each
// tag outside quoted values; comments, CDATA sections and processing instructions are passed over.
bool tooManyAttributes(QStringView text, int cap) {
    const qsizetype n = text.size();
    qsizetype i = text.indexOf(QLatin1Char('<'));
    while (i >= 0 && i < n) {
        const QStringView rest = text.mid(i);
        qsizetype end = -1;
        if (rest.startsWith(QLatin1String("<!--"))) {
            // The search starts past the four characters of the opener, so the dashes of "<!-->"
            // do not close the comment they open.
            end = text.indexOf(QLatin1String("-->"), i + 4);
        } else if (rest.startsWith(QLatin1String("<![CDATA["))) {
            end = text.indexOf(QLatin1String("]]>"), i + 9);
        } else if (rest.startsWith(QLatin1String("<?"))) {
            end = text.indexOf(QLatin1String("?>"), i + 2);
        } else {
            int equals = 0;
            // Null while outside a quoted value, else the quote that ends it. In <a x="1=2" y='>'>
            // the count is 2, and the quoted ">" does not end the tag.
            QChar quote;
            for (qsizetype k = i + 1; k < n; ++k) {
                const QChar c = text[k];
                if (!quote.isNull()) {
                    if (c == quote) quote = QChar();
                } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                    quote = c;
                } else if (c == QLatin1Char('=')) {
                    if (++equals > cap) return true;
                } else if (c == QLatin1Char('>') || c == QLatin1Char('<')) {
                    end = k;
                    break;
                }
            }
        }
        if (end < 0) return false; // the reader reports what is cut off
        i = text.indexOf(QLatin1Char('<'), end + 1);
    }
    return false;
}

} // namespace

std::optional<QString> XmlElement::attribute(const QString &name) const {
    for (const auto &a : _attributes)
        if (a.first == name) return a.second;
    return std::nullopt;
}

const XmlElement *XmlElement::firstChild(const QString &name) const {
    for (const auto &c : _children)
        if (c->_name == name) return c.get();
    return nullptr;
}

std::vector<const XmlElement *> XmlElement::descendants(const QString &name) const {
    // The element's own position is left out by the + 1. An element at 1 with _end 4 asks for 2
    // and 3; one without children has _end equal to _order + 1, an empty range.
    return _document->inRange(name, _order + 1, _end);
}

QString XmlElement::text() const {
    struct Frame {
        const XmlElement *element;
        std::size_t child = 0, chunk = 0;
    };
    QString out;
    std::vector<Frame> stack{{this}};
    while (!stack.empty()) {
        Frame &f = stack.back();
        // A chunk goes out once as many children are done as stood before it. For
        // <p>a<b>c</b>d</p>, p holds (0, "a") and (1, "d"), so "a" comes before the visit to b and
        // "d" after it: "acd".
        const auto &texts = f.element->_texts;
        while (f.chunk < texts.size() && texts[f.chunk].first <= f.child) out += texts[f.chunk++].second;
        if (f.child < f.element->_children.size()) {
            // The child counter moves on before the push, because push_back may move the frames
            // and leave `f` dangling.
            const XmlElement *next = f.element->_children[f.child++].get();
            stack.push_back({next});
        } else {
            stack.pop_back();
        }
    }
    return out;
}

std::vector<const XmlElement *> XmlDocument::inRange(const QString &name, std::size_t from, std::size_t to) const {
    const auto it = _byName.constFind(name);
    if (it == _byName.constEnd() || from >= to) return {};
    const std::vector<const XmlElement *> &all = *it;
    // Binary search works because parse() appends to each list in the order in which it hands out
    // positions.
    const auto first = std::lower_bound(all.begin(), all.end(), from, [](const XmlElement *e, std::size_t v) { return e->_order < v; });
    const auto last = std::lower_bound(first, all.end(), to, [](const XmlElement *e, std::size_t v) { return e->_order < v; });
    return {first, last};
}

std::shared_ptr<XmlDocument> XmlDocument::parse(const QString &text) {
    if (tooManyAttributes(text, kMaxAttributes))
        throw FormatException(QStringLiteral("XML error: an element with more than %1 attributes").arg(kMaxAttributes));
    QXmlStreamReader reader(text);
    // With this off, a prefix needs no declaration and stays part of the qualified name.
    reader.setNamespaceProcessing(false);
    auto doc = std::make_shared<XmlDocument>();
    std::vector<XmlElement *> open;
    std::size_t count = 0;
    QHash<QString, qsizetype> seen; // local name -> position, for attributes of one element
    auto fail = [&reader](const QString &message) {
        throw FormatException(QStringLiteral("XML error at line %1, column %2: %3").arg(reader.lineNumber()).arg(reader.columnNumber()).arg(message));
    };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (open.empty() && doc->_root) {
                // Raising the error makes atEnd() true, so the loop stops and the check after it
                // throws with the position.
                reader.raiseError(QStringLiteral("More than one root element"));
                break;
            }
            // `open` holds the ancestors only: level 64 still passes with 63 of them, level 65
            // fails.
            if (int(open.size()) >= kMaxDepth) fail(QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth));
            if (count >= kMaxElements) fail(QStringLiteral("more than %1 elements").arg(kMaxElements));
            const QXmlStreamAttributes attributes = reader.attributes();
            // Counted again on what the reader delivers, since defaults declared in a DTD add
            // attributes that the tag itself does not show.
            if (attributes.size() > kMaxAttributes) fail(QStringLiteral("an element with more than %1 attributes").arg(kMaxAttributes));

            auto element = std::make_unique<XmlElement>();
            // Elements of one name share one copy of it.
            const QStringView qualified = reader.qualifiedName();
            auto named = doc->_byName.find(qualified.toString());
            if (named == doc->_byName.end()) named = doc->_byName.insert(qualified.toString(), {});
            element->_name = named.key();
            seen.clear();
            for (const QXmlStreamAttribute &a : attributes) {
                QString name = localName(a.qualifiedName());
                const auto at = seen.constFind(name);
                if (at != seen.constEnd()) {
                    // Overwrites in place: a:x="1" b:x="2" leaves a single x with the value "2",
                    // at the position of the first.
                    element->_attributes[*at].second = a.value().toString();
                } else {
                    // The name is copied into `seen`, and the index taken, before the next line
                    // moves the name away and the list grows.
                    seen.insert(name, element->_attributes.size());
                    element->_attributes.append({std::move(name), a.value().toString()});
                }
            }
            element->_document = doc.get();
            element->_order = count++;
            XmlElement *raw = element.get();
            named->push_back(raw);
            if (open.empty()) doc->_root = std::move(element);
            else open.back()->_children.push_back(std::move(element));
            open.push_back(raw);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.empty()) {
                // `count` now covers everything opened inside this element: a root with two
                // elements below it closes with _end 3.
                open.back()->_end = count;
                open.pop_back();
            }
            break;
        case QXmlStreamReader::Characters:
            if (!open.empty()) {
                XmlElement *e = open.back();
                const std::size_t position = e->_children.size();
                // The reader may deliver one run of text in pieces, for instance around a comment;
                // pieces with no child element between them join into one chunk.
                if (!e->_texts.empty() && e->_texts.back().first == position) e->_texts.back().second.append(reader.text());
                else e->_texts.emplace_back(position, reader.text().toString());
            }
            break;
        default:
            break; // declarations, comments, processing instructions and unresolved entity references
        }
    }
    // Text that is cut off also ends up here, so no tree with a still unset _end is handed out.
    if (reader.hasError())
        throw FormatException(QStringLiteral("XML error at line %1, column %2: %3")
                                  .arg(reader.lineNumber())
                                  .arg(reader.columnNumber())
                                  .arg(reader.errorString()),
                              text);
    if (!doc->_root) throw FormatException(QStringLiteral("XML document without an element"), text);
    return doc;
}

std::vector<const XmlElement *> XmlDocument::findAllElements(const QString &name) const { return inRange(name, 0, _root->_end); }

} // namespace zorbel
