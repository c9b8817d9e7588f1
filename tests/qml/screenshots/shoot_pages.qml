// Takes the pictures of the explanation and credits pages for the README, in
// the window at its start-up size, with the test double's results. Not a
// test (its name does not start with tst_); run it on a virtual display:
//   QT_QPA_PLATFORM=xcb QT_QUICK_CONTROLS_STYLE=Fusion xvfb-run -a \
//     build/tests/qml/tst_quillmoor_qml -input tests/qml/screenshots/shoot_pages.qml
import QtQuick
import QtTest
import App.Controller 1.0
import Quillmoor

TestCase {
    id: testCase
    name: "ShootPages"
    when: windowShown

    Component {
        id: windowComponent
        Main {}
    }

    function shoot(window, stack, buttonName, file) {
        const button = findChild(stack.currentItem, buttonName);
        const view = findChild(stack.currentItem, "scrollContainer");
        if (button.objectName !== "footerButton")
            view.contentY = Math.max(0, Math.min(button.mapToItem(view.contentItem, 0, 0).y - 100,
                                                 view.contentHeight - view.height));
        waitForRendering(stack);
        mouseClick(button);
        tryCompare(stack, "depth", 2);
        tryCompare(stack, "busy", false);
        waitForRendering(stack.currentItem);
        const path = Qt.resolvedUrl("../../../docs/" + file).toString().replace("file://", "");
        grabImage(window.contentItem).save(path);
        mouseClick(findChild(stack.currentItem, "footerButton"));
        tryCompare(stack, "depth", 1);
        tryCompare(stack, "busy", false);
    }

    function test_shoot() {
        Controller.internalIP = "192.168.1.20";
        Controller.externalIP = "203.0.113.7";
        Controller.natType = "RESTRICTED_PORT_CONE_NAT";
        Controller.portForwardType = "DOUBLE_NAT";
        Controller.routerReportedExternalIP = "100.64.0.1";
        const window = createTemporaryObject(windowComponent, testCase);
        const stack = window.contentItem.children[0];
        const mainPage = stack.currentItem;
        mouseClick(findChild(mainPage, "startButton"));
        wait(600);
        shoot(window, stack, "natTypeHelpButton", "nat-type-explanation.png");
        shoot(window, stack, "portForwardTypeHelpButton", "port-forward-explanation.png");
        shoot(window, stack, "footerButton", "credits.png");
    }
}
