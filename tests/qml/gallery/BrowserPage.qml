import QtQuick
import Zorbel
import ZorbelTest

// The in-app browser on a loopback page, with the media banner showing.
InAppBrowserScreen {
    id: browser
    Component.onCompleted: {
        open({ startUrl: TestSupport.origin + "/page/article.html", homepage: TestSupport.origin + "/page/article.html" })
        sniffedUrl = TestSupport.origin + "/media/tide-pools/master.m3u8"
    }
}
