#include <QCoreApplication>
#include <gtest/gtest.h>

#include "l10n/strings.h"

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Tests read the English texts unless they switch the language themselves.
    zorbel::S::_lang = zorbel::AppLang::en;
    return RUN_ALL_TESTS();
}
