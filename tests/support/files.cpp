/*
 * Reads a file whole, giving an empty array when opening fails.
 */
#include "support/files.h"

#include <QFile>

namespace zorbel::test {

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace zorbel::test
