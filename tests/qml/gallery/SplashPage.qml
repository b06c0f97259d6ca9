import QtQuick
import Zorbel

SplashScreen { holdMs: 1000000 }
