#pragma once

// The one way tests and the fuzz targets reach inside HlsDownloadEngine. Everything else a test
// does goes through the engine's public operations and a server on 127.0.0.1.
//
// It holds the pure steps of a run a test checks on its own because no download shows them alone:
// the name of a fragmented MP4 stream's file, the IV of a segment by its sequence number, the
// decryption of a whole segment, the move of the finished file into place and its copy in blocks.
// A step a download reaches just as well does not belong here.
//
//     HlsDownloadEngineTestAccess::sequenceIv(7);

#include <QByteArray>
#include <QString>

#include "services/hls/hls_download_engine.h"

namespace zorbel {

class HlsDownloadEngineTestAccess {
public:
    static QString mp4Path(const QString &outputPath) { return HlsDownloadEngine::_mp4Path(outputPath); }
    static QByteArray sequenceIv(qint64 sequence) { return HlsDownloadEngine::_sequenceIv(sequence); }
    static QByteArray decryptSegment(const QByteArray &data, const QByteArray &key, const QByteArray &iv) {
        return HlsDownloadEngine::_decryptSegment(data, key, iv);
    }
    static QString moveIntoPlace(const QString &from, const QString &wanted, const HlsDownloadEngine::ClaimPath &claim = {}) {
        return HlsDownloadEngine::_moveIntoPlace(from, wanted, claim);
    }
    static void copyInBlocks(const QString &from, const QString &to) { HlsDownloadEngine::_copyInBlocks(from, to); }
};

} // namespace zorbel
