#pragma once

// The base of parsed YouTube pages: the HTML document and the page's initial data (the
// "ytInitialData" object of its scripts), built by the subclass's builder on first use.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "youtube_client/common/parsed_json.h"
#include "youtube_client/common/html_document.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/extensions/helpers_extension.h"

namespace zorbel {

// The JSON object a page's initial data is read from.
class InitialData {
public:
    explicit InitialData(ParsedJson root) : _root(std::make_shared<const ParsedJson>(std::move(root))) {}
    const ParsedJson &root() const noexcept { return *_root; }

private:
    std::shared_ptr<const ParsedJson> _root;
};

template <typename TInitialData>
class YoutubePage {
public:
    // Takes the decoded object over.
    using Builder = std::function<TInitialData(ParsedJson &&)>;

    YoutubePage(std::shared_ptr<HtmlDocument> root, Builder builder) : _root(std::move(root)), _builder(std::move(builder)) {}
    virtual ~YoutubePage() = default;

    const HtmlDocument &root() const noexcept { return *_root; }
    virtual QString className() const = 0;

    // Fails with TransientFailureException when no script holds the initial data.
    const TInitialData &initialData() const { return _getInitialData(); }

    // The text of every script element, in document order.
    QStringList scriptTexts() const {
        QStringList out;
        for (const HtmlElement &script : _root->querySelectorAll(QStringLiteral("script"))) out << script.text();
        return out;
    }

protected:
    const TInitialData &_getInitialData() const {
        if (!_initialData) {
            _initialData = extractGenericData(
                scriptTexts(), {QStringLiteral("var ytInitialData = "), QStringLiteral("window[\"ytInitialData\"] =")},
                [this](ParsedJson &&object) { return _builder(std::move(object)); },
                [this]() {
                    return TransientFailureException(QStringLiteral("Failed to retrieve initial data from ") + className() +
                                                     QStringLiteral(", please report this to the project GitHub page."));
                });
        }
        return *_initialData;
    }

private:
    std::shared_ptr<HtmlDocument> _root;
    Builder _builder;
    mutable std::optional<TInitialData> _initialData;
};

} // namespace zorbel
