import QtQuick
import Zorbel
import ZorbelTest

// The in-app browser on a loopback page, with the media banner showing; or (failed) its view of a
// start that failed, with Retry.
InAppBrowserScreen {
    id: browser
    property bool failed: false
    Component.onCompleted: {
        open({ startUrl: TestSupport.origin + "/page/article.html", homepage: TestSupport.origin + "/page/article.html" })
        if (!failed) sniffedUrl = TestSupport.origin + "/media/tide-pools/master.m3u8"
        if (failed) {
            ready = false
            failureMessage = "The page process ended (status 2, exit code 9)"
        }
    }
}
