#include "youtube_client/common/xml_element.h"

#include <QXmlStreamReader>

#include "youtube_client/common/errors.h"

namespace zorbel {

namespace {

QString localName(QStringView qualified) {
    const qsizetype colon = qualified.indexOf(QLatin1Char(':'));
    return (colon < 0 ? qualified : qualified.mid(colon + 1)).toString();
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

void XmlElement::collect(const QString &name, std::vector<const XmlElement *> &out) const {
    for (const auto &c : _children) {
        if (c->_name == name) out.push_back(c.get());
        c->collect(name, out);
    }
}

std::vector<const XmlElement *> XmlElement::descendants(const QString &name) const {
    std::vector<const XmlElement *> out;
    collect(name, out);
    return out;
}

std::shared_ptr<XmlDocument> XmlDocument::parse(const QString &text) {
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    auto doc = std::make_shared<XmlDocument>();
    std::vector<XmlElement *> open;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (open.empty() && doc->_root) {
                reader.raiseError(QStringLiteral("More than one root element"));
                break;
            }
            auto element = std::make_unique<XmlElement>();
            element->_name = reader.qualifiedName().toString();
            const QXmlStreamAttributes attributes = reader.attributes();
            for (const QXmlStreamAttribute &a : attributes) {
                const QString name = localName(a.qualifiedName());
                const QString value = a.value().toString();
                bool replaced = false;
                for (auto &existing : element->_attributes) {
                    if (existing.first == name) {
                        existing.second = value;
                        replaced = true;
                    }
                }
                if (!replaced) element->_attributes.append({name, value});
            }
            XmlElement *raw = element.get();
            if (open.empty()) doc->_root = std::move(element);
            else open.back()->_children.push_back(std::move(element));
            open.push_back(raw);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.empty()) open.pop_back();
            break;
        case QXmlStreamReader::Characters: {
            const QStringView chars = reader.text();
            for (XmlElement *e : open) e->_text.append(chars);
            break;
        }
        default:
            break; // declarations, comments, processing instructions and unresolved entity references
        }
    }
    if (reader.hasError())
        throw FormatException(QStringLiteral("XML error at line %1, column %2: %3")
                                  .arg(reader.lineNumber())
                                  .arg(reader.columnNumber())
                                  .arg(reader.errorString()),
                              text);
    if (!doc->_root) throw FormatException(QStringLiteral("XML document without an element"), text);
    return doc;
}

std::vector<const XmlElement *> XmlDocument::findAllElements(const QString &name) const {
    std::vector<const XmlElement *> out;
    if (_root->_name == name) out.push_back(_root.get());
    _root->collect(name, out);
    return out;
}

} // namespace zorbel
