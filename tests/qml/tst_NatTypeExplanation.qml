import QtQuick
import QtQuick.Controls
import QtTest
import App.Controller 1.0
import Quillmoor
import "pageItems.js" as PageItems

TestCase {
    id: testCase
    name: "NatTypeExplanation"
    width: 300
    height: 550
    when: windowShown

    Component {
        id: pageComponent
        NatTypeExplanation { width: testCase.width; height: testCase.height }
    }

    function shownText(page) {
        return PageItems.shownText(findChild(page, "textDisplayer"));
    }

    function cleanup() {
        Controller.natType = "";
    }

    function test_keywords_data() {
        return [
            { tag: "ERROR_DETECTING_NAT", heading: "Error Detecting NAT" },
            { tag: "FIREWALL_BLOCKS_UDP", heading: "Firewall is Blocking UDP" },
            { tag: "FULL_CONE_NAT", heading: "Full Cone NAT (NAT 1)", security: "Poor", p2p: "Excellent" },
            { tag: "OPEN_INTERNET", heading: "Open Internet", security: "None", p2p: "Excellent" },
            { tag: "RESTRICTED_CONE_NAT", heading: "Restricted Cone NAT (NAT 2)", security: "Fair", p2p: "Good" },
            { tag: "RESTRICTED_PORT_CONE_NAT", heading: "Restricted Port Cone NAT (NAT 3)", security: "Good", p2p: "Good" },
            { tag: "SYMMETRIC_NAT", heading: "Symmetric NAT (NAT 4)", security: "Good", p2p: "Poor" },
            { tag: "SYMMETRIC_UDP_FIREWALL", heading: "Symmetric UDP Firewall", security: "Good", p2p: "Good" },
        ];
    }

    function test_keywords(data) {
        Controller.natType = data.tag;
        const page = createTemporaryObject(pageComponent, testCase);
        const html = page.fullDescriptionNatType();
        verify(html.startsWith("<P><B>" + data.heading + "</B></P>\n<P>"), html);
        verify(html.endsWith("</P>"), html);
        if (data.security) {
            const security = html.indexOf("<P><B>Security:</B> " + data.security + ", ");
            const p2p = html.indexOf("<P><B>Peer to Peer:</B> " + data.p2p + ", ");
            verify(security > 0, html);
            verify(p2p > security, html);
        } else {
            verify(html.indexOf("Security:") < 0, html);
            verify(html.indexOf("Peer to Peer:") < 0, html);
        }
        const shown = shownText(page);
        verify(shown.startsWith(data.heading), shown);
        verify(shown.indexOf("<") < 0, "markup rendered, not shown: " + shown);
    }

    function test_firewallNamesThePort() {
        Controller.natType = "FIREWALL_BLOCKS_UDP";
        const page = createTemporaryObject(pageComponent, testCase);
        verify(shownText(page).indexOf("UDP port 3478") >= 0);
    }

    function test_noExplanation_data() {
        return [
            { tag: "empty", keyword: "" },
            { tag: "lower case", keyword: "full_cone_nat" },
            { tag: "mixed case", keyword: "Symmetric_NAT" },
            { tag: "unknown", keyword: "CARRIER_GRADE_NAT" },
            { tag: "display name", keyword: "Open Internet" },
            { tag: "trailing blank", keyword: "OPEN_INTERNET " },
        ];
    }

    function test_noExplanation(data) {
        Controller.natType = data.keyword;
        const page = createTemporaryObject(pageComponent, testCase);
        compare(page.fullDescriptionNatType(), "");
        compare(shownText(page), "");
    }

    function test_followsTheControllerWhileShown() {
        const page = createTemporaryObject(pageComponent, testCase);
        compare(shownText(page), "");
        Controller.natType = "SYMMETRIC_NAT";
        verify(shownText(page).startsWith("Symmetric NAT (NAT 4)"));
        Controller.natType = "OPEN_INTERNET";
        verify(shownText(page).startsWith("Open Internet"));
        Controller.natType = "";
        compare(shownText(page), "");
    }

    function test_wrapsAndScrollsVerticallyOnly() {
        Controller.natType = "SYMMETRIC_NAT";
        const page = createTemporaryObject(pageComponent, testCase);
        page.height = 150;
        const display = findChild(page, "textDisplayer");
        const flickable = findChild(page, "scrollContainer");
        waitForItemPolished(flickable.parent);
        compare(display.width, flickable.width);
        compare(flickable.contentWidth, flickable.width);
        compare(display.leftPadding, 20);
        compare(display.rightPadding, 20);
        verify(display.contentWidth <= display.width - 40, "text wider than its insets");
        verify(flickable.contentHeight > flickable.height, "the long text fits in 150 pixels");
        compare(flickable.contentHeight, display.height);
        verify(flickable.ScrollBar.vertical.size < 1, "the scroll bar has room to show");

        Controller.natType = "OPEN_INTERNET";
        page.height = 550;
        waitForItemPolished(flickable.parent);
        verify(flickable.contentHeight < flickable.height);
        compare(flickable.ScrollBar.vertical.size, 1);
    }
}
