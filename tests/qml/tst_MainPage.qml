import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import App.Controller 1.0
import Quillmoor

// The analysis page, driven through the Controller test double.
TestCase {
    id: testCase
    name: "MainPage"
    when: windowShown

    readonly property var servers: [
        "stun.stunprotocol.org", "stun.sipgate.net", "stun.voipgate.com", "stun.ekiga.net",
        "stun.freeswitch.org", "stun.voip.blackberry.com", "stun.nextcloud.com:443",
        "stun.antisip.com", "stun.counterpath.com", "stun.schlund.de"
    ]
    readonly property var resultSections: [
        "internalIPSection", "externalIPSection", "natTypeSection", "portForwardTypeSection",
        "upnpRouterInformationSection", "natTestLogSection"
    ]

    property var window: null
    property var page: null

    Component {
        id: mainComponent
        Main {}
    }

    SignalSpy {
        id: analysisRequests
        target: Controller
        signalName: "doFullAnalysis"
    }

    SignalSpy {
        id: serverWrites
        target: Controller
        signalName: "currentStunServerChanged"
    }

    function resetController() {
        Controller.isProcessingNow = false
        for (const name of ["currentProcessingStatus", "internalIP", "externalIP", "routerReportedExternalIP",
                            "natType", "portForwardType", "upnpRouterInformation", "natTestLog"])
            Controller[name] = ""
    }

    function init() {
        resetController()
        Controller.currentStunServer = ""
        analysisRequests.clear()
        serverWrites.clear()
        window = createTemporaryObject(mainComponent, null)
        verify(window !== null)
        page = window.contentItem.children[0].currentItem
        tryCompare(page, "width", window.width)
    }

    function item(name) {
        const found = findChild(page, name)
        verify(found !== null, "no item " + name)
        return found
    }

    // Opens the list of the server chooser and clicks its entry at index.
    function chooseFromList(chooser, index) {
        chooser.popup.open()
        tryCompare(chooser.popup, "opened", true)
        mouseClick(chooser.popup.contentItem.itemAtIndex(index))
        tryCompare(chooser.popup, "visible", false)
    }

    // Where a text item draws the character at a position, in the item's own
    // coordinates (positionToRectangle leaves the item's padding out).
    function charX(textItem, position) {
        return textItem.leftPadding + textItem.positionToRectangle(position).x
    }

    // Waits until the page is as wide as the window, at that width, and the
    // layouts from the item up to the page have arranged their items for
    // their present sizes (none has a new arrangement pending): the geometry
    // a check of where the item sits is read from.
    function waitLaidOut(target, width) {
        tryVerify(() => {
            if (window.width !== width || page.width !== width)
                return false
            for (let it = target; it && it !== page.parent; it = it.parent) {
                if (isPolishScheduled(it))
                    return false
            }
            return true
        }, 5000, target.objectName + " never laid out at a window width of " + width)
    }

    function waitShown(name) {
        tryCompare(item(name), "opacity", 1)
        verify(item(name).visible)
        tryVerify(() => item(name).Layout.preferredHeight === item(name).implicitHeight)
    }

    function waitHidden(name) {
        tryCompare(item(name), "visible", false)
        compare(item(name).opacity, 0)
        tryVerify(() => item(name).Layout.preferredHeight === 0)
    }

    function test_chooserPicksOneOfTheServersAtStart() {
        const chooser = item("stunServerChooser")
        compare(chooser.model, servers)
        verify(chooser.editable)
        verify(chooser.currentIndex >= 0 && chooser.currentIndex < servers.length)
        compare(chooser.editText, servers[chooser.currentIndex])
        compare(Controller.currentStunServer, chooser.editText)
    }

    // Each page instance draws its entry anew.
    function test_chooserPickIsRandom() {
        const picked = {}
        for (let i = 0; i < 15; ++i) {
            const other = createTemporaryObject(mainComponent, null)
            const chooser = findChild(other.contentItem.children[0].currentItem, "stunServerChooser")
            picked[chooser.currentIndex] = true
            other.destroy()
        }
        verify(Object.keys(picked).length > 1)
    }

    function test_chooserWritesEveryEdit() {
        const chooser = item("stunServerChooser")
        chooser.currentIndex = chooser.currentIndex === 0 ? 1 : 0
        chooser.contentItem.forceActiveFocus()
        chooser.contentItem.selectAll()
        serverWrites.clear()
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_B)
        keyClick(Qt.Key_Colon)
        keyClick(Qt.Key_1)
        const written = serverWrites.signalArguments.map(args => args[0])
        compare(written, ["a", "ab", "ab:", "ab:1"])
        compare(Controller.currentStunServer, "ab:1")

        chooser.currentIndex = 6
        compare(Controller.currentStunServer, "stun.nextcloud.com:443")
    }

    // The three longest entries are wider than the field of a window 250
    // pixels wide. Each is chosen at start, from the list (the field without
    // the focus) and by the arrow keys (the field with the focus); the field
    // must show the entry's first character, not its end.
    function test_chosenLongEntryShowsItsBeginning_data() {
        const rows = []
        for (const server of servers.slice().sort((a, b) => b.length - a.length).slice(0, 3))
            for (const way of ["at start", "from the list", "by key"])
                rows.push({ tag: server + ", " + way, server: server, way: way })
        return rows
    }

    function test_chosenLongEntryShowsItsBeginning(data) {
        const index = servers.indexOf(data.server)
        let chooser = null
        if (data.way === "at start") {
            for (let i = 0; i < 200 && !chooser; ++i) {
                const other = createTemporaryObject(mainComponent, null, { width: 250 })
                const found = findChild(other.contentItem.children[0].currentItem, "stunServerChooser")
                if (found.currentIndex === index)
                    chooser = found
                else
                    other.destroy()
            }
            verify(chooser !== null, data.server + " never picked at start")
        } else {
            window.width = 250
            chooser = item("stunServerChooser")
            chooser.currentIndex = index + 1
            if (data.way === "from the list") {
                chooseFromList(chooser, index)
            } else {
                chooser.contentItem.forceActiveFocus()
                keyClick(Qt.Key_Up)
            }
        }
        compare(chooser.editText, data.server)
        compare(Controller.currentStunServer, data.server)
        waitForRendering(chooser)

        const field = chooser.contentItem
        verify(field.contentWidth > field.width, data.server + " fits its field")
        const first = charX(field, 0)
        verify(first >= field.leftPadding && first < field.width - field.rightPadding,
               "first character at " + first + " in a field " + field.width + " wide")
    }

    // Once the user types in the field, it scrolls to keep the cursor in view.
    function test_typingAfterALongEntryFollowsTheCursor() {
        window.width = 250
        const chooser = item("stunServerChooser")
        const field = chooser.contentItem
        chooser.currentIndex = 6
        chooseFromList(chooser, 5)
        mouseClick(field, 30, field.height / 2)
        verify(field.activeFocus)
        verify(field.cursorPosition < 5, "the click put the cursor at " + field.cursorPosition)
        keyClick(Qt.Key_End)
        keyClick(Qt.Key_Colon)
        keyClick(Qt.Key_1)
        compare(Controller.currentStunServer, "stun.voip.blackberry.com:1")
        waitForRendering(chooser)
        const cursor = charX(field, field.cursorPosition)
        verify(cursor > field.leftPadding && cursor <= field.width - field.rightPadding, "cursor at " + cursor)
        verify(charX(field, 0) < field.leftPadding, "the field did not scroll")

        keyClick(Qt.Key_Home)
        waitForRendering(chooser)
        compare(charX(field, 0), field.leftPadding)
    }

    function test_pageBeforeTheFirstStart() {
        waitShown("preamble")
        verify(item("startButton").enabled)
        for (const name of resultSections)
            waitHidden(name)
        verify(!item("statusRow").visible)
        verify(!item("showDiagnostics").visible)
        verify(!page.isRunOnce)
    }

    function test_preambleShowsTheVersion() {
        const texts = []
        const preamble = item("preamble")
        for (let i = 0; i < preamble.children.length; ++i)
            texts.push(preamble.children[i].text)
        compare(texts[0], "Quillmoor")
        compare(texts[1], "Version 1.0.1.0")
        compare(texts[4], "It is always a good idea to run multiple tests using different STUN servers.")
    }

    // Before the first Start, while a run goes on, and after it.
    function test_theThreePageStates() {
        mouseClick(item("startButton"))
        compare(analysisRequests.count, 1)
        verify(page.isRunOnce)
        waitHidden("preamble")

        Controller.isProcessingNow = true
        Controller.currentProcessingStatus = "Getting Internal IP"
        verify(!item("startButton").enabled)
        verify(item("statusRow").visible)
        compare(item("statusText").text, "Getting Internal IP")
        verify(!item("showDiagnostics").visible)

        Controller.internalIP = "10.0.0.2\r\n192.168.1.5"
        Controller.externalIP = "198.51.100.7"
        Controller.natType = "FULL_CONE_NAT"
        Controller.portForwardType = "BIDIRECTIONAL"
        Controller.upnpRouterInformation = "router report"
        Controller.natTestLog = "log"
        for (const name of ["internalIPSection", "externalIPSection", "natTypeSection", "portForwardTypeSection"])
            waitShown(name)
        waitHidden("upnpRouterInformationSection")
        waitHidden("natTestLogSection")

        Controller.isProcessingNow = false
        verify(item("startButton").enabled)
        verify(!item("statusRow").visible)
        verify(item("showDiagnostics").visible)
        verify(!item("showDiagnostics").checked)
        verify(!item("preamble").visible)

        mouseClick(item("showDiagnostics"))
        verify(item("showDiagnostics").checked)
        waitShown("upnpRouterInformationSection")
        waitShown("natTestLogSection")
        compare(item("natLogtextDisplayer").text, "log")
    }

    // The router report appears during a later run once it arrives, with the
    // check box checked though hidden; an empty report keeps its section away.
    function test_diagnosticsFollowTheCheckBoxAndTheirTexts() {
        mouseClick(item("startButton"))
        Controller.natTestLog = "first log"
        mouseClick(item("showDiagnostics"))
        waitShown("natTestLogSection")
        waitHidden("upnpRouterInformationSection")

        Controller.isProcessingNow = true
        Controller.natTestLog = ""
        waitHidden("natTestLogSection")
        verify(!item("showDiagnostics").visible)
        Controller.upnpRouterInformation = "report"
        waitShown("upnpRouterInformationSection")

        Controller.isProcessingNow = false
        mouseClick(item("showDiagnostics"))
        waitHidden("upnpRouterInformationSection")
    }

    // Start stays enabled until the run reports itself: a second click
    // requests a second analysis.
    function test_startWithAnEmptyServerTextAndTwice() {
        item("stunServerChooser").editText = ""
        compare(Controller.currentStunServer, "")
        mouseClick(item("startButton"))
        compare(analysisRequests.count, 1)
        mouseClick(item("startButton"))
        compare(analysisRequests.count, 2)
        Controller.isProcessingNow = true
        mouseClick(item("startButton"))
        compare(analysisRequests.count, 2)
    }

    function test_sectionsFadeOutWhenTheirTextsEmpty() {
        Controller.externalIP = "198.51.100.7"
        waitShown("externalIPSection")
        Controller.externalIP = ""
        waitHidden("externalIPSection")
    }

    function test_natTypeNames_data() {
        return [
            { tag: "error", keyword: "ERROR_DETECTING_NAT", name: "Error Detecting NAT" },
            { tag: "blocked", keyword: "FIREWALL_BLOCKS_UDP", name: "Firewall is Blocking UDP" },
            { tag: "full cone", keyword: "FULL_CONE_NAT", name: "Full Cone NAT" },
            { tag: "open", keyword: "OPEN_INTERNET", name: "Open Internet" },
            { tag: "restricted", keyword: "RESTRICTED_CONE_NAT", name: "Restricted Cone NAT" },
            { tag: "port restricted", keyword: "RESTRICTED_PORT_CONE_NAT", name: "Restricted Port Cone NAT" },
            { tag: "symmetric", keyword: "SYMMETRIC_NAT", name: "Symmetric NAT" },
            { tag: "firewall", keyword: "SYMMETRIC_UDP_FIREWALL", name: "Symmetric UDP Firewall" },
            { tag: "other case", keyword: "full_cone_nat", name: "" },
            { tag: "unknown", keyword: "SOMETHING_ELSE", name: "" },
        ]
    }

    // An unknown keyword still shows its section, with an empty name.
    function test_natTypeNames(data) {
        Controller.natType = data.keyword
        compare(page.describeNatType(), data.name)
        compare(item("natTypeText").text, data.name)
        waitShown("natTypeSection")
    }

    function test_portForwardTypeNames_data() {
        return [
            { tag: "none", keyword: "NONE", name: "Not Supported" },
            { tag: "double", keyword: "DOUBLE_NAT", name: "Double NAT Detected" },
            { tag: "bi", keyword: "BIDIRECTIONAL", name: "Bi-Directional" },
            { tag: "bi unconfirmed", keyword: "BIDIRECTIONAL_UNCONFIRMED", name: "Bi-Directional (unconfirmed)" },
            { tag: "mono", keyword: "MONODIRECTIONAL", name: "One-Directional" },
            { tag: "mono unconfirmed", keyword: "MONODIRECTIONAL_UNCONFIRMED", name: "One-Directional (unconfirmed)" },
            { tag: "failed", keyword: "FAILED", name: "Test Failed" },
            { tag: "unknown", keyword: "Failed", name: "" },
        ]
    }

    function test_portForwardTypeNames(data) {
        Controller.portForwardType = data.keyword
        compare(page.describePortForwardType(), data.name)
        compare(item("portForwardTypeText").text, data.name)
        waitShown("portForwardTypeSection")
    }

    function test_explanationButtonsPushTheirPages_data() {
        return [
            { tag: "nat type", property: "natType", button: "natTypeHelpButton" },
            { tag: "port forward type", property: "portForwardType", button: "portForwardTypeHelpButton" },
        ]
    }

    function test_explanationButtonsPushTheirPages(data) {
        Controller[data.property] = "FAILED"
        waitShown(data.property + "Section")
        const stack = window.contentItem.children[0]
        mouseClick(item(data.button))
        tryCompare(stack, "busy", false)
        compare(stack.depth, 2)
        mouseClick(findChild(stack.currentItem, "footerButton"))
        tryCompare(stack, "busy", false)
        verify(stack.currentItem === page)
    }

    // The status, the router's report and the log carry text from the router
    // and the STUN server: markup in it shows as written and breaks no line.
    function test_outsideTextsShowAsWritten_data() {
        return [
            { tag: "status", property: "currentProcessingStatus", item: "statusText", running: true },
            { tag: "router report", property: "upnpRouterInformation", item: "upnpRouterInformationText", running: false },
            { tag: "log", property: "natTestLog", item: "natLogtextDisplayer", running: false },
        ]
    }

    function test_outsideTextsShowAsWritten(data) {
        mouseClick(item("startButton"))
        if (!data.running)
            mouseClick(item("showDiagnostics"))
        Controller.isProcessingNow = data.running
        Controller[data.property] = "<b>1</b><br><br>2"
        tryVerify(() => item(data.item).visible)
        compare(item(data.item).text, "<b>1</b><br><br>2")
        compare(item(data.item).lineCount, 1)
    }

    // The longest names, in windows too narrow for them: each text begins at
    // its own left edge and draws nothing outside its frame.
    function test_longResultNamesStayInsideTheirFrames_data() {
        const rows = []
        for (const width of [170, 130, 90]) {
            rows.push({ tag: "nat type, " + width, property: "natType", keyword: "RESTRICTED_PORT_CONE_NAT",
                        section: "natType", width: width })
            rows.push({ tag: "port forward type, " + width, property: "portForwardType",
                        keyword: "MONODIRECTIONAL_UNCONFIRMED", section: "portForwardType", width: width })
        }
        return rows
    }

    function test_longResultNamesStayInsideTheirFrames(data) {
        Controller[data.property] = data.keyword
        window.width = data.width
        waitShown(data.section + "Section")
        const text = item(data.section + "Text")
        const frame = item(data.section + "Frame")
        waitLaidOut(text, data.width)

        verify(text.contentWidth > text.width, text.text + " fits its field")

        // What the item draws: its whole text, cut to its own bounds when it clips.
        let left = charX(text, 0)
        let right = charX(text, text.length)
        if (text.clip) {
            left = Math.max(left, 0)
            right = Math.min(right, text.width)
        }
        const drawnLeft = text.mapToItem(frame, left, 0).x
        const drawnRight = text.mapToItem(frame, right, 0).x
        verify(drawnLeft >= 0 && drawnRight <= frame.width,
               "text drawn from " + drawnLeft + " to " + drawnRight + " in a frame " + frame.width + " wide")
        compare(charX(text, 0), text.leftPadding)
    }

    function test_internalAddressesOnePerLine() {
        Controller.internalIP = "10.0.0.2\r\n192.168.1.5"
        waitShown("internalIPSection")
        compare(item("internalIPText").lineCount, 2)
    }

    // The column keeps 20 pixels free on each side; the page scrolls only
    // when its content is taller than the window.
    function test_columnMarginsAndScrolling() {
        const column = item("mainColumn")
        const flickable = item("scrollContainer")
        compare(column.width, page.width - 40)
        compare(column.x, 20)
        window.width = 500
        tryCompare(column, "width", 460)
        compare(flickable.contentWidth, flickable.width)

        verify(flickable.contentHeight <= flickable.height)
        mouseClick(item("startButton"))
        mouseClick(item("showDiagnostics"))
        Controller.internalIP = "10.0.0.2"
        Controller.externalIP = "198.51.100.7"
        Controller.natType = "FULL_CONE_NAT"
        Controller.portForwardType = "BIDIRECTIONAL"
        Controller.upnpRouterInformation = "Connection type: IP_Routed\nStatus: Connected\n".repeat(5)
        Controller.natTestLog = "line\n".repeat(200)
        waitShown("natTestLogSection")
        tryVerify(() => flickable.contentHeight > flickable.height)
        verify(item("natLogtextDisplayer").implicitHeight > 200)
        compare(item("natTestLogSection").children[1].height, 200)
    }
}
