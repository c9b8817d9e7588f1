import QtQuick
import QtQuick.Controls
import QtTest
import App.Controller 1.0
import Quillmoor
import "pageItems.js" as PageItems

// The "?" buttons of the analysis page open the explanation pages above it,
// and "Back" returns to it as it was.
TestCase {
    id: testCase
    name: "PageStack"
    when: windowShown

    Component {
        id: windowComponent
        Main {}
    }

    property var stack
    property var mainPage

    function init() {
        Controller.natType = "SYMMETRIC_NAT";
        Controller.portForwardType = "DOUBLE_NAT";
        Controller.routerReportedExternalIP = "192.168.1.254";
        Controller.externalIP = "203.0.113.7";
        const window = createTemporaryObject(windowComponent, testCase);
        stack = window.contentItem.children[0];
        mainPage = stack.currentItem;
        // After a first run the preamble is gone and the "?" buttons are in view.
        clickWhenSettled(findChild(mainPage, "startButton"));
    }

    function cleanup() {
        Controller.natType = "";
        Controller.portForwardType = "";
        Controller.routerReportedExternalIP = "";
        Controller.externalIP = "";
    }

    // Clicks a button once it has reached its place: fading sections and page
    // transitions move it for a moment. A button scrolled out of view would
    // hand the click to whatever covers it.
    function clickWhenSettled(button) {
        tryVerify(() => button.visible && button.enabled);
        let y = NaN;
        tryVerify(() => { const now = button.mapToItem(null, 0, 0).y; const still = now === y; y = now; return still; },
                  2000, "the button keeps moving");
        const view = findChild(stack.currentItem, "scrollContainer");
        if (button.objectName !== "footerButton") {
            const centre = button.mapToItem(view, button.width / 2, button.height / 2);
            verify(centre.y > 0 && centre.y < view.height, button.objectName + " is out of view");
        }
        mouseClick(button);
    }

    function openPage(buttonName) {
        clickWhenSettled(findChild(mainPage, buttonName));
        tryCompare(stack, "busy", false);
        compare(stack.depth, 2);
        return stack.currentItem;
    }

    function goBack(page) {
        const back = findChild(page, "footerButton");
        compare(back.text, "Back");
        clickWhenSettled(back);
        tryCompare(stack, "busy", false);
        compare(stack.depth, 1);
        verify(stack.currentItem === mainPage, "Back shows another analysis page");
    }

    function test_explanations_data() {
        return [
            { tag: "NAT type", button: "natTypeHelpButton", type: NatTypeExplanation,
              heading: "Symmetric NAT (NAT 4)" },
            { tag: "port forward", button: "portForwardTypeHelpButton", type: PortForwardExplanation,
              heading: "Double NAT Detected" },
        ];
    }

    // The analysis page keeps its state under the pushed page, and each push
    // builds the page anew; the page of the earlier visit is gone.
    function test_explanations(data) {
        const chooser = findChild(mainPage, "stunServerChooser");
        chooser.editText = "stun.example.test:3479";
        const diagnostics = findChild(mainPage, "showDiagnostics");
        clickWhenSettled(diagnostics);
        compare(diagnostics.checked, true);

        const first = openPage(data.button);
        verify(first instanceof data.type, String(first));
        const shown = PageItems.shownText(findChild(first, "textDisplayer"));
        verify(shown.startsWith(data.heading), shown);
        const destroyed = [];
        first.Component.destruction.connect(() => destroyed.push(true));
        goBack(first);
        tryCompare(destroyed, "length", 1);
        compare(chooser.editText, "stun.example.test:3479");
        compare(Controller.currentStunServer, "stun.example.test:3479");
        compare(mainPage.isRunOnce, true);
        compare(diagnostics.checked, true);

        const second = openPage(data.button);
        verify(second instanceof data.type, String(second));
        goBack(second);
    }
}
