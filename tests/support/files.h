#pragma once

// Reading the files a test made or a download wrote.

#include <QByteArray>
#include <QString>

namespace zorbel::test {

// The whole file; empty when it cannot be read (a file not written yet reads as empty).
QByteArray readFile(const QString &path);

} // namespace zorbel::test
