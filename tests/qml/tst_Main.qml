import QtQuick
import QtQuick.Controls
import QtTest
import App.Controller 1.0
import Quillmoor

// The window of the module and the page stack it holds.
TestCase {
    id: testCase
    name: "Main"
    when: windowShown

    Component {
        id: mainComponent
        Main {}
    }

    function createWindow() {
        const window = createTemporaryObject(mainComponent, null)
        verify(window !== null, "Main could not be created")
        const stack = window.contentItem.children[0]
        verify(stack instanceof StackView)
        tryCompare(stack, "width", window.width)
        return { window: window, stack: stack }
    }

    function test_windowSizeTitleAndInitialPage() {
        const ui = createWindow()
        compare(ui.window.width, 300)
        compare(ui.window.height, 550)
        compare(ui.window.title, "Quillmoor")
        compare(ui.window.visible, true)
        compare(ui.stack.depth, 1)
        const page = ui.stack.currentItem
        verify(page.hasOwnProperty("isRunOnce"), "the initial page is MainPage")
        compare(page.width, 300)
        compare(page.height, 550)
    }

    function test_stackAndPageFollowTheWindowSize() {
        const ui = createWindow()
        ui.window.width = 420
        ui.window.height = 640
        tryCompare(ui.stack, "width", 420)
        tryCompare(ui.stack, "height", 640)
        compare(ui.stack.currentItem.width, 420)
        compare(ui.stack.currentItem.height, 640)
    }

    // A pushed page and its Back button bring back the same MainPage with its
    // state; every push makes a new instance of the pushed page.
    function test_pushAndBackKeepTheMainPage() {
        const ui = createWindow()
        const page = ui.stack.currentItem
        const chooser = findChild(page, "stunServerChooser")
        chooser.editText = "stun.example.org:3479"
        mouseClick(findChild(page, "startButton"))
        const diagnostics = findChild(page, "showDiagnostics")
        diagnostics.checked = true

        let previous = null
        for (let round = 0; round < 2; ++round) {
            mouseClick(findChild(page, "footerButton"))
            tryCompare(ui.stack, "busy", false)
            compare(ui.stack.depth, 2)
            const pushed = ui.stack.currentItem
            verify(pushed !== page)
            verify(pushed !== previous)
            previous = pushed
            const back = findChild(pushed, "footerButton")
            compare(back.text, "Back")
            mouseClick(back)
            tryCompare(ui.stack, "busy", false)
            compare(ui.stack.depth, 1)
            verify(ui.stack.currentItem === page)
        }
        compare(chooser.editText, "stun.example.org:3479")
        compare(page.isRunOnce, true)
        compare(diagnostics.checked, true)
    }
}
