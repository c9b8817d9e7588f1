import QtQuick
import QtQuick.Controls
import QtTest
import App.Controller 1.0
import Quillmoor
import "pageItems.js" as PageItems

// The explanation and credits pages open above the analysis page and "Back"
// returns to it as it was.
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
        stack = PageItems.findItem(window.contentItem, (item) => item instanceof StackView);
        mainPage = stack.currentItem;
        verify(mainPage instanceof MainPage);
        // After a first run the preamble is gone and the "?" buttons are in view.
        clickWhenSettled(buttons(mainPage, "Start")[0]);
    }

    function cleanup() {
        Controller.natType = "";
        Controller.portForwardType = "";
        Controller.routerReportedExternalIP = "";
        Controller.externalIP = "";
    }

    function buttons(root, text) {
        return PageItems.findAll(root, (item) => item instanceof Button && item.text === text);
    }

    function scrollAreaOf(item) {
        for (let up = item.parent; up; up = up.parent)
            if (up instanceof Flickable)
                return up;
        return null;
    }

    // Clicks a button once it has reached its place: fading sections and page
    // transitions move it for a moment. A button scrolled out of view would
    // hand the click to whatever covers it.
    function clickWhenSettled(button) {
        tryVerify(() => button.visible && button.enabled);
        let y = NaN;
        tryVerify(() => { const now = button.mapToItem(null, 0, 0).y; const still = now === y; y = now; return still; },
                  2000, "the button keeps moving");
        const view = scrollAreaOf(button);
        if (view) {
            const centre = button.mapToItem(view, button.width / 2, button.height / 2);
            verify(centre.y > 0 && centre.y < view.height, button.text + " is out of view");
        }
        mouseClick(button);
    }

    function openPage(buttonText, index) {
        clickWhenSettled(buttons(mainPage, buttonText)[index]);
        tryCompare(stack, "busy", false);
        compare(stack.depth, 2);
        return stack.currentItem;
    }

    function goBack(page) {
        clickWhenSettled(buttons(page, "Back")[0]);
        tryCompare(stack, "busy", false);
        compare(stack.depth, 1);
        verify(stack.currentItem === mainPage, "Back shows another analysis page");
    }

    function test_pushAndBackKeepTheAnalysisPage_data() {
        return [
            { tag: "NAT type", button: "?", index: 0, type: NatTypeExplanation, heading: "Symmetric NAT (NAT 4)" },
            { tag: "port forward", button: "?", index: 1, type: PortForwardExplanation, heading: "Double NAT Detected" },
            { tag: "credits", button: "Credits", index: 0, type: Credits },
        ];
    }

    function test_pushAndBackKeepTheAnalysisPage(data) {
        const chooser = PageItems.findItem(mainPage, (item) => item instanceof ComboBox);
        chooser.editText = "stun.example.test:3479";
        const diagnostics = PageItems.findItem(mainPage, (item) => item instanceof CheckBox);
        clickWhenSettled(diagnostics);
        compare(mainPage.isRunOnce, true);
        compare(diagnostics.checked, true);

        const page = openPage(data.button, data.index);
        verify(page instanceof data.type, String(page));
        if (data.heading)
            verify(PageItems.shownText(page).startsWith(data.heading), PageItems.shownText(page));

        goBack(page);
        compare(chooser.editText, "stun.example.test:3479");
        compare(Controller.currentStunServer, "stun.example.test:3479");
        compare(mainPage.isRunOnce, true);
        compare(diagnostics.checked, true);
    }

    // Each push builds the page anew; the page of the earlier visit is gone.
    function test_eachPushCreatesAFreshPage_data() {
        return test_pushAndBackKeepTheAnalysisPage_data();
    }

    function test_eachPushCreatesAFreshPage(data) {
        const first = openPage(data.button, data.index);
        const destroyed = [];
        first.Component.destruction.connect(() => destroyed.push(true));
        goBack(first);
        tryCompare(destroyed, "length", 1);

        const second = openPage(data.button, data.index);
        verify(second instanceof data.type, String(second));
        verify(second !== first);
        goBack(second);
    }
}
