import QtQuick
import Zorbel

MiniWindow {
    width: 340
    height: 120
    progress: ({ title: "ubuntu-24.04-desktop-amd64.iso", percent: 62.4, speed: "4.2 MB/s" })
}
