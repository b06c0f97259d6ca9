#pragma once

// The one way tests reach inside M4aExtractor. Everything else a test does goes through extract()
// on files made in a temporary folder, and the box pieces of media/mp4_boxes.h.
//
// It holds the fixed ftyp of the output, which a test compares byte for byte on its own.
//
//     M4aExtractorTestAccess::ftyp();

#include <QByteArray>

#include "media/m4a_extractor.h"

namespace zorbel {

class M4aExtractorTestAccess {
public:
    static QByteArray ftyp() { return M4aExtractor::_ftyp(); }
};

} // namespace zorbel
