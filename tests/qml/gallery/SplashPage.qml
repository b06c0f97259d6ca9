import QtQuick
import Zorbel

SplashScreen { handOverMs: 1000000 }
