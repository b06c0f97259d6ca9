/*
 * Checks the app's texts in Arabic, English and French, first from C++ and then through QML
 * bindings. The table tests walk the list of keys and compare the languages with each other, with
 * English as the reference for placeholders, while sample rows pin exact wording. The tests share
 * one piece of state, the current language, so the fixture sets it to Arabic around each of them
 * and a test that needs another language switches first. The QML tests build a small scene bound
 * to the same texts, change the language from C++ and read the properties back.
 */
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QSet>

#include <memory>
#include <ostream>

#include "l10n/strings.h"
#include "l10n/strings_qml.h"

// Readable failure messages for texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace zorbel;

namespace {

constexpr AppLang kAllLangs[] = {AppLang::ar, AppLang::en, AppLang::fr};

// The placeholders of a text, in order of appearance.
QStringList placeholdersOf(const QString &text) {
    // Static, so the pattern is compiled once for the many calls made per key. It takes letters
    // only: "{n}" and "{browser}" match, while "{1}" or "{a_b}" would go unnoticed.
    static const QRegularExpression re(QStringLiteral("\\{[A-Za-z]+\\}"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();) found << it.next().captured();
    return found;
}

// Looks for one letter of the Arabic block, U+0600 to U+06FF. A single hit is enough, so a mixed
// text such as "إظهار Zorbel" passes, and an empty text gives false.
bool hasArabicLetter(const QString &text) {
    for (QChar c : text)
        if (c.unicode() >= 0x0600 && c.unicode() <= 0x06FF) return true;
    return false;
}

// Every test starts and ends in the start-up language.
class Strings : public ::testing::Test {
protected:
    void SetUp() override { S::setLanguage(AppLang::ar); }
    // Runs after a failed ASSERT too, so a test that stops early in French does not hand French to
    // the next one.
    void TearDown() override { S::setLanguage(AppLang::ar); }
};

} // namespace

TEST_F(Strings, TableHoldsEveryKeyOnceInOrder) {
    const QStringList &keys = S::keys();
    // ASSERT rather than EXPECT: first(), at(1) and last() below need a list that is not empty.
    // Adding or removing a key means changing both counts here.
    ASSERT_EQ(keys.size(), 287);
    // A set drops duplicates, so it has 287 members only when no key is listed twice.
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), 287);
    EXPECT_EQ(keys.first(), "fetch");
    EXPECT_EQ(keys.at(1), "download");
    EXPECT_EQ(keys.last(), "categoryOther");
}

TEST_F(Strings, EveryKeyHasThreeLanguagesWithTheSamePlaceholders) {
    // A placeholder with a new name has to be added here. Without this list a misspelt one would
    // pass as long as all three languages misspell it alike.
    const QSet<QString> known = {"{n}", "{r}", "{t}", "{browser}", "{reason}", "{size}", "{free}", "{folder}", "{file}"};
    for (const QString &key : S::keys()) {
        const QString en = S::textIn(AppLang::en, key);
        const QStringList enHolders = placeholdersOf(en);
        // fillFirst replaces one occurrence per call, so a placeholder used twice in a text would
        // keep its second copy after one filling.
        EXPECT_EQ(QSet<QString>(enHolders.begin(), enHolders.end()).size(), enHolders.size())
            << "a placeholder repeats in " << key.toStdString();
        for (const QString &holder : enHolders) EXPECT_TRUE(known.contains(holder)) << key.toStdString();
        for (AppLang lang : kAllLangs) {
            const QString text = S::textIn(lang, key);
            EXPECT_FALSE(text.trimmed().isEmpty()) << key.toStdString() << " in " << toString(lang).toStdString();
            QStringList holders = placeholdersOf(text);
            QStringList expected = enHolders;
            // Word order differs between languages, so placeholders may come in another order.
            // Sorting compares which ones there are and how often: {t}, {r} equals {r}, {t}, but
            // {n}, {n} does not equal {n}.
            holders.sort();
            expected.sort();
            EXPECT_EQ(holders, expected) << key.toStdString() << " in " << toString(lang).toStdString();
            if (en.contains("Zorbel")) {
                EXPECT_TRUE(text.contains("Zorbel")) << key.toStdString();
            }
        }
    }
}

// French and Arabic are written for every key: a text equal to the English one is only allowed where
// the word is the same in both languages or is a product name.
TEST_F(Strings, EveryKeyIsTranslated) {
    // A key listed here skips the French comparison altogether. It is not required to be equal, so
    // an entry that is no longer needed goes unnoticed.
    const QSet<QString> sameInFrench = {"pause",   "toastNotif",      "propUrl",         "propType",
                                        "version", "total",           "torrents",        "filterDocuments",
                                        "filterArchives", "contactWhatsapp", "contactTelegram", "formatsCountFmt",
                                        "categoryAudio", "categoryDocuments", "minutesWheel"};
    const QSet<QString> latinInArabic = {"contactWhatsapp", "contactTelegram"};
    for (const QString &key : S::keys()) {
        const QString en = S::textIn(AppLang::en, key);
        if (!sameInFrench.contains(key)) {
            EXPECT_NE(S::textIn(AppLang::fr, key), en) << key.toStdString();
        }
        if (!latinInArabic.contains(key)) {
            EXPECT_NE(S::textIn(AppLang::ar, key), en) << key.toStdString();
            // Differing from English is not enough: a French text put in the Arabic column by
            // mistake would differ too, but holds no Arabic letter.
            EXPECT_TRUE(hasArabicLetter(S::textIn(AppLang::ar, key))) << key.toStdString();
        }
    }
}

TEST_F(Strings, SampleTextsAreExact) {
    struct Sample {
        const char *key, *fr, *ar;
    };
    // These rows pin wording that the general checks cannot judge, including accents, the long
    // dash and placeholders that are still unfilled. Rewording one of these texts means changing
    // its row as well.
    const Sample samples[] = {
        {"fetch", "Récupérer", "جلب"},
        {"download", "Télécharger", "تحميل"},
        {"resume", "Reprendre", "استئناف"},
        {"settings", "Paramètres", "الإعدادات"},
        {"filterAudio", "Musique", "موسيقى"},
        {"errExtractionFailed", "Échec extraction", "تعذّر استخراج الفيديو"},
        {"errFileCorrupted", "Fichier corrompu", "الملف تالف"},
        {"trayShow", "Afficher Zorbel", "إظهار Zorbel"},
        {"retryingProgress", "Nouvelle tentative", "إعادة المحاولة"},
        {"formatsCountFmt", "{n} formats", "{n} صيغة"},
        {"filesCountFmt", "{n} fichiers", "{n} ملفات"},
        {"browserExtConnectedFmt", "Prêt sur le port {n}", "جاهز على المنفذ {n}"},
        {"browserExtApproveBodyFmt",
         "Une extension dans {browser} veut envoyer des téléchargements à Zorbel. Ne l'autorisez que si vous avez "
         "installé l'extension Zorbel vous-même.",
         "إضافة في {browser} تريد إرسال التحميلات إلى Zorbel. اسمح لها فقط إذا كنت أنت من ثبّت إضافة Zorbel."},
        {"errServerReturnedFmt", "Serveur a retourné {n}", "الخادم أعاد {n}"},
        {"noAppForFile", "Aucune application ne peut ouvrir ce fichier — le chemin de son dossier est copié",
         "لا يوجد تطبيق يستطيع فتح هذا الملف — تم نسخ مسار مجلده"},
        {"errConnectionDroppedFmt", "Connexion interrompue — {r}/{t}", "انقطع الاتصال — تم استلام {r} من {t}"},
    };
    for (const Sample &s : samples) {
        // textIn names its language, so French is read here while the current language is still
        // the fixture's Arabic.
        EXPECT_EQ(S::textIn(AppLang::fr, s.key), QString::fromUtf8(s.fr)) << s.key;
        EXPECT_EQ(S::textIn(AppLang::ar, s.key), QString::fromUtf8(s.ar)) << s.key;
    }
}

TEST_F(Strings, LookupFallsBackToArabicThenToTheKey) {
    // Two small maps stand in for the table so that each step of the fallback is hit: "both" is
    // found in the first map, "arabicOnly" only in the second, and "nowhere" in neither, which
    // gives back the key itself.
    const TextMap french = {{"both", "les deux"}};
    const TextMap arabic = {{"both", "كلاهما"}, {"arabicOnly", "عربي فقط"}};
    struct Case {
        const char *key, *expected;
    };
    const Case cases[] = {
        {"both", "les deux"},
        {"arabicOnly", "عربي فقط"},
        {"nowhere", "nowhere"},
    };
    for (const Case &c : cases) EXPECT_EQ(lookupText(french, arabic, c.key), QString::fromUtf8(c.expected)) << c.key;

    for (AppLang lang : kAllLangs) {
        S::setLanguage(lang);
        // A missing key comes back as its own name in each language, so a forgotten text shows up
        // as a readable word rather than as a blank.
        EXPECT_EQ(S::_t("noSuchKey"), "noSuchKey");
        EXPECT_EQ(S::_t("fetch"), S::textIn(lang, "fetch"));
    }
}

TEST_F(Strings, PlaceholderFillingReplacesTheFirstOccurrenceOnly) {
    EXPECT_EQ(fillFirst("{n} of {n}", "{n}", "5"), "5 of {n}");
    EXPECT_EQ(fillFirst("no placeholder", "{n}", "5"), "no placeholder");
    // The inserted value is not searched again: filling {browser} with "{n}" leaves "{n}"
    // standing. In the first row above, the second {n} would need a second call.
    EXPECT_EQ(fillFirst("{browser}", "{browser}", "{n}"), "{n}");
}

TEST_F(Strings, GettersReadTheCurrentLanguageAndTheSwitchAnnouncesIt) {
    int announced = 0;
    // The context object of the connection. It is declared after the counter and so destroyed
    // before it, which cuts the connection; later language switches, in other tests too, cannot
    // reach the lambda and its dangling reference.
    QObject receiver;
    QObject::connect(S::notifier(), &LanguageNotifier::changed, &receiver, [&announced]() { ++announced; });

    S::setLanguage(AppLang::en);
    EXPECT_EQ(S::errFileCorrupted(), "File is corrupted — re-download");
    EXPECT_EQ(S::_lang, AppLang::en);
    S::setLanguage(AppLang::fr);
    EXPECT_EQ(S::errFileCorrupted(), "Fichier corrompu");
    S::_lang = AppLang::ar; // written directly: the getter still follows at the next read
    EXPECT_EQ(S::errFileCorrupted(), "الملف تالف");
    // Two calls of setLanguage, to English and to French, gave two signals. The direct write to
    // the variable changed what the getter returns but announced nothing.
    EXPECT_EQ(announced, 2);
}

TEST_F(Strings, PlaceholderMethodsInEachLanguage) {
    struct Case {
        AppLang lang;
        // A lambda without captures converts to a plain function pointer. The call is stored, not
        // its result, because the text must be built after the loop has switched the language.
        QString (*call)();
        const char *expected;
    };
    // The file counts cover the edges of the plural rules. French uses the singular for 0 and 1,
    // English for 1 alone. Arabic writes 1 and 2 as words without a digit, then goes by the last
    // two digits: 3 to 10 take one form, 11 to 99 another, and 103 counts as 3 and so matches 3
    // and 10. 0 and 100 share the remaining form.
    const Case cases[] = {
        {AppLang::en, [] { return S::retryProgress(1, 3); }, "Retrying 1/3..."},
        {AppLang::en, [] { return S::retryProgress(2, 3); }, "Retrying 2/3..."},
        {AppLang::fr, [] { return S::retryProgress(1, 3); }, "Nouvelle tentative 1/3..."},
        {AppLang::ar, [] { return S::retryProgress(1, 3); }, "إعادة المحاولة 1/3..."},
        {AppLang::en, [] { return S::errConnectionDropped("1500", "3000"); }, "Connection dropped — received 1500 of 3000"},
        {AppLang::fr, [] { return S::errConnectionDropped("1500", "3000"); }, "Connexion interrompue — 1500/3000"},
        {AppLang::ar, [] { return S::errConnectionDropped("1500", "3000"); }, "انقطع الاتصال — تم استلام 1500 من 3000"},
        {AppLang::en, [] { return S::errServerReturned(403); }, "Server returned 403"},
        {AppLang::fr, [] { return S::errServerReturned(404); }, "Serveur a retourné 404"},
        {AppLang::en, [] { return S::formatsCount(12); }, "12 formats"},
        {AppLang::ar, [] { return S::formatsCount(12); }, "12 صيغة"},
        {AppLang::fr, [] { return S::filesCount(3); }, "3 fichiers"},
        // Each language's plural rule.
        {AppLang::en, [] { return S::filesCount(1); }, "1 file"},
        {AppLang::en, [] { return S::filesCount(0); }, "0 files"},
        {AppLang::en, [] { return S::filesCount(2); }, "2 files"},
        {AppLang::fr, [] { return S::filesCount(1); }, "1 fichier"},
        {AppLang::fr, [] { return S::filesCount(0); }, "0 fichier"},
        {AppLang::fr, [] { return S::filesCount(2); }, "2 fichiers"},
        {AppLang::ar, [] { return S::filesCount(1); }, "ملف واحد"},
        {AppLang::ar, [] { return S::filesCount(2); }, "ملفان"},
        {AppLang::ar, [] { return S::filesCount(3); }, "3 ملفات"},
        {AppLang::ar, [] { return S::filesCount(10); }, "10 ملفات"},
        {AppLang::ar, [] { return S::filesCount(11); }, "11 ملفًا"},
        {AppLang::ar, [] { return S::filesCount(99); }, "99 ملفًا"},
        {AppLang::ar, [] { return S::filesCount(100); }, "100 ملف"},
        {AppLang::ar, [] { return S::filesCount(103); }, "103 ملفات"},
        {AppLang::ar, [] { return S::filesCount(0); }, "0 ملف"},
        {AppLang::en, [] { return S::browserExtConnected(17890); }, "Ready on port 17890"},
        {AppLang::fr, [] { return S::browserExtConnected(17890); }, "Prêt sur le port 17890"},
        {AppLang::en, [] { return S::browserExtApproveBody("Chrome"); },
         "An extension in Chrome wants to send downloads to Zorbel. Allow it only if you installed the Zorbel "
         "extension yourself."},
    };
    for (const Case &c : cases) {
        S::setLanguage(c.lang);
        EXPECT_EQ(c.call(), QString::fromUtf8(c.expected)) << c.expected;
    }
}

TEST_F(Strings, GuideSectionsFollowTheLanguage) {
    S::setLanguage(AppLang::en);
    const auto en = S::guideSections();
    const std::pair<const char *, const char *> expected[] = {
        {"Direct links",
         "Copy any file link (video, app, PDF, image…), paste it in the box at the top, then tap \"Fetch\". Choose and "
         "download."},
        {"Web & social video", "Paste a video link from a site that hosts video, pick the quality you want, then tap download."},
        {"Built-in browser",
         "Open the 🌐 button at the top and browse any site. Tap any file on the page to download it in Zorbel right "
         "away. Public files need no sign-in — only log in inside the browser if a site requires an account."},
        {"Torrent", "Open the \"Torrents\" tab at the bottom and tap (+) to add a magnet link or a .torrent file."},
        {"Manage your downloads",
         "Pause and resume any download, rename a file, open its location, or use the filters to find your files fast."},
        {"Background & speed",
         "Downloads keep going while you are outside the app. Adjust the connections per download in Settings to boost "
         "speed."},
    };
    // The loops index up to 5, so a shorter list has to stop the test here. The same holds for the
    // French and Arabic lists below.
    ASSERT_EQ(en.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(en[i].first, QString::fromUtf8(expected[i].first));
        EXPECT_EQ(en[i].second, QString::fromUtf8(expected[i].second));
    }

    // The English list is kept while the language changes, since the loop below compares it with
    // the French one. It must therefore hold finished texts, not look them up when read.
    S::setLanguage(AppLang::fr);
    const auto fr = S::guideSections();
    S::setLanguage(AppLang::ar);
    const auto ar = S::guideSections();
    ASSERT_EQ(fr.size(), 6);
    ASSERT_EQ(ar.size(), 6);
    EXPECT_EQ(fr[0].first, "Liens directs");
    EXPECT_EQ(ar[0].first, "الروابط المباشرة");
    for (int i = 0; i < 6; ++i) {
        // Bodies only: a title such as "Torrent" may rightly be the same word in both languages.
        EXPECT_NE(fr[i].second, en[i].second);
        EXPECT_TRUE(hasArabicLetter(ar[i].first) && hasArabicLetter(ar[i].second)) << i;
        EXPECT_FALSE(fr[i].first.isEmpty() || fr[i].second.isEmpty()) << i;
    }
    // The guide names the same buttons and tabs as the texts table.
    EXPECT_TRUE(fr[0].second.contains(S::textIn(AppLang::fr, "fetch")));
    // Section 0 explains direct links and section 3 torrents, so the order of the sections matters
    // to these checks. Renaming the button or the tab in the table without rewording the guide
    // fails here.
    EXPECT_TRUE(ar[0].second.contains(S::textIn(AppLang::ar, "fetch")));
    EXPECT_TRUE(fr[3].second.contains(S::textIn(AppLang::fr, "torrents")));
    EXPECT_TRUE(ar[3].second.contains(S::textIn(AppLang::ar, "torrents")));
}

namespace {

// Each property is a binding on a text, a method call or a list entry, so the scene shows whether
// all three kinds update. read() looks a property up by name at run time. The row is 100 wide with
// two items of 10, so its first item sits at x 0 from left to right and at 100 - 10 = 90 from
// right to left.
const char *const kQml = R"(
import QtQuick
Item {
    property string fetchText: S.fetch
    property string corruptedText: S.errFileCorrupted
    property string retryText: S.retryProgress(1, 3)
    property string guideTitle: S.guideSections[0].title
    property bool rtl: S.isRtl
    function read(key) { return S[key] }
    Row {
        objectName: "row"
        layoutDirection: S.layoutDirection
        width: 100
        Rectangle { objectName: "first"; width: 10; height: 10 }
        Rectangle { width: 10; height: 10 }
    }
}
)";

// Members are destroyed in reverse order, so root goes before the engine it was created with.
// Swapping the two would leave the objects alive without their engine.
struct QmlScene {
    QQmlEngine engine;
    std::unique_ptr<QObject> root;

    QmlScene() {
        // Comes before the component is created, because the bindings look up S as soon as the
        // objects are built.
        exposeStrings(engine);
        QQmlComponent component(&engine);
        component.setData(kQml, QUrl(QStringLiteral("qrc:/l10n_test.qml")));
        root.reset(component.create());
        // ASSERT cannot be used in a constructor, as it returns from the function. The failure is
        // only recorded here with the QML error text, so a test must check root itself before it
        // calls text() or firstX().
        if (!root) ADD_FAILURE() << component.errorString().toStdString();
    }
    // An unknown property name gives an invalid QVariant and so an empty string, which fails a
    // comparison with any real text.
    QString text(const char *name) const { return root->property(name).toString(); }
    qreal firstX() const {
        auto *row = root->findChild<QQuickItem *>("row");
        // A Row places its items in the polish step, which a window normally triggers. There is no
        // window here, so without this call x could still be the position from before the switch.
        row->ensurePolished();
        return root->findChild<QQuickItem *>("first")->x();
    }
};

} // namespace

TEST_F(Strings, QmlBindingsFollowTheLanguageAtOnce) {
    QmlScene scene;
    ASSERT_TRUE(scene.root);
    EXPECT_EQ(scene.text("fetchText"), "جلب");
    EXPECT_EQ(scene.text("retryText"), "إعادة المحاولة 1/3...");
    EXPECT_EQ(scene.text("guideTitle"), "الروابط المباشرة");
    EXPECT_TRUE(scene.root->property("rtl").toBool());
    EXPECT_EQ(scene.firstX(), 90); // right to left: the first item sits at the right edge

    // No event loop runs between the switch and the reads below, so the bindings have to be
    // updated by the time setLanguage returns. A queued notification would leave the Arabic texts
    // here.
    S::setLanguage(AppLang::fr);
    EXPECT_EQ(scene.text("fetchText"), "Récupérer");
    EXPECT_EQ(scene.text("corruptedText"), "Fichier corrompu");
    EXPECT_EQ(scene.text("retryText"), "Nouvelle tentative 1/3...");
    EXPECT_EQ(scene.text("guideTitle"), "Liens directs");
    EXPECT_FALSE(scene.root->property("rtl").toBool());
    EXPECT_EQ(scene.firstX(), 0);

    S::setLanguage(AppLang::en);
    EXPECT_EQ(scene.text("fetchText"), "Fetch");
    EXPECT_EQ(scene.text("retryText"), "Retrying 1/3...");
}

TEST_F(Strings, QmlReadsEveryKey) {
    S::setLanguage(AppLang::fr);
    // Created after the switch, so the scene is built in French from the start rather than updated
    // to it.
    QmlScene scene;
    ASSERT_TRUE(scene.root);
    for (const QString &key : S::keys()) {
        QVariant value;
        // A QML function without declared types takes and returns QVariant, so both arguments are
        // given as that type. If the call fails or the key is no property, value converts to an
        // empty string and the comparison below fails, since no key has an empty text.
        QMetaObject::invokeMethod(scene.root.get(), "read", Q_RETURN_ARG(QVariant, value), Q_ARG(QVariant, key));
        EXPECT_EQ(value.toString(), S::textIn(AppLang::fr, key)) << key.toStdString();
    }
}
