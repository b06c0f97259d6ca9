#pragma once

// The hosts of the sites the social-media service reads, in one place: the host table that maps a
// link to its platform word, and the web, API and media hosts each site reader talks to. Tests never
// change these; they point HttpClient's host override (and the hidden pages' resolver) at fake sites
// on 127.0.0.1.

#include <QList>
#include <QPair>
#include <QString>

namespace zorbel::social::sites {

// The host table: (host without "www.", platform word), in table order.
const QList<QPair<QString, QString>> &hostTable();

} // namespace zorbel::social::sites
