import QtQuick
import Zorbel

MiniWindow {
    width: 320
    height: 120
    progress: ({ id: "task_1", title: "ubuntu-24.04-desktop-amd64.iso", percent: 62.4, speed: "4.2 MB/s", paused: false })
}
