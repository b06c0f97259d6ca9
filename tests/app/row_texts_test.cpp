#include <gtest/gtest.h>

#include <cmath>

#include "app/row_texts.h"
#include "l10n/strings.h"

namespace zorbel {
namespace {

TEST(RowTexts, DatesAreYearMonthDayHourMinuteInLocalTime) {
    struct Case {
        QDateTime when;
        const char *text;
    };
    const Case cases[] = {
        {QDateTime(QDate(2025, 3, 7), QTime(9, 5, 59)), "2025-03-07 09:05"},
        {QDateTime(QDate(2026, 1, 1), QTime(0, 7)), "2026-01-01 00:07"},
        {QDateTime(QDate(999, 12, 31), QTime(23, 59)), "999-12-31 23:59"},
        {QDateTime(), ""},
    };
    for (const Case &c : cases) EXPECT_EQ(rowtext::formatDate(c.when), QString::fromUtf8(c.text)) << c.text;
    // A time given in UTC shows as the local time it is.
    const QDateTime utc(QDate(2025, 3, 7), QTime(9, 5), Qt::UTC);
    EXPECT_EQ(rowtext::formatDate(utc), rowtext::formatDate(utc.toLocalTime()));
}

TEST(RowTexts, FolderPartEndsBeforeTheLastSeparator) {
    struct Case {
        const char *path, *folder;
    };
    const Case cases[] = {
        {"/home/me/Downloads/Videos/clip.mp4", "/home/me/Downloads/Videos"},
        {"C:\\Users\\me\\Downloads\\clip.mp4", "C:\\Users\\me\\Downloads"},
        {"/home/me/odd\\name.mp4", "/home/me"}, // a slash wins over a backslash
        {"clip.mp4", "clip.mp4"},               // no separator: the whole path
        {"/clip.mp4", "/clip.mp4"},             // the separator first: the whole path
        {"\\clip.mp4", "\\clip.mp4"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(rowtext::folderPartOf(QString::fromUtf8(c.path)), QString::fromUtf8(c.folder)) << c.path;
}

TEST(RowTexts, TypeRowNamesTheKindOfTask) {
    S::_lang = AppLang::en;
    struct Case {
        const char *type;
        bool isDirect, isAudioOnly;
        const char *platform, *quality, *text;
    };
    const Case cases[] = {
        {"torrent", false, false, "", "", "Torrent ·"},
        // A direct file's quality label is the kind word again (in any language): said once.
        {"http", true, false, "", "Direct download", "Direct download"},
        {"http", true, false, "", "Téléchargement direct", "Direct download"},
        {"http", true, false, "", "1080p", "Direct download · 1080p"},
        {"youtube", false, true, "", "Audio", "Audio Only · Audio"},
        {"youtube", false, false, "", "1080p HD", "YouTube · 1080p HD"},
        {"youtube", false, false, "", "", "YouTube ·"},
        // A site video is not a YouTube one: its platform word, or no kind word at all.
        {"http", false, false, "tiktok", "720p", "tiktok · 720p"},
        {"http", false, false, "", "720p", "720p"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rowtext::taskType(QString::fromUtf8(c.type), c.isDirect, c.isAudioOnly, QString::fromUtf8(c.platform),
                                    QString::fromUtf8(c.quality)),
                  QString::fromUtf8(c.text))
            << c.text;
}

// What is not done never reads as done, in the rows (one decimal) as in the mini window (none).
TEST(RowTexts, APercentHasItsDecimalsAndReadsDoneOnlyWhenDone) {
    const struct {
        double progress;
        const char *oneDecimal;
        const char *whole;
    } cases[] = {
        {42.5, "42.5%", "43%"},
        {0.04, "0.0%", "0%"},
        {42.25, "42.3%", "42%"},     // halves go up
        {63.2, "63.2%", "63%"},
        {99.5, "99.5%", "99%"},      // half a percent left is not done
        {99.96, "99.9%", "99%"},
        {99.9999, "99.9%", "99%"},
        {100, "100.0%", "100%"},
        {100.4, "100.0%", "100%"},
        {-3, "0.0%", "0%"},
        {std::nan(""), "0.0%", "0%"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rowtext::percent(c.progress), QString::fromLatin1(c.oneDecimal)) << c.progress;
        EXPECT_EQ(rowtext::wholePercent(c.progress), QString::fromLatin1(c.whole)) << c.progress;
    }
}

} // namespace
} // namespace zorbel
