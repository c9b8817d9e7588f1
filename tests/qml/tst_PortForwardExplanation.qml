import QtQuick
import QtQuick.Controls
import QtTest
import App.Controller 1.0
import Quillmoor
import "pageItems.js" as PageItems

TestCase {
    id: testCase
    name: "PortForwardExplanation"
    width: 300
    height: 550
    when: windowShown

    readonly property string consumerDevices: "two or more consumer devices installed locally"
    readonly property string cgnat: "carrier-grade NAT (CGNAT)"

    Component {
        id: pageComponent
        PortForwardExplanation { width: testCase.width; height: testCase.height }
    }

    function shownText(page) {
        return PageItems.shownText(findChild(page, "textDisplayer"));
    }

    function showPage(keyword, routerAddress, stunAddress) {
        Controller.portForwardType = keyword;
        Controller.routerReportedExternalIP = routerAddress || "";
        Controller.externalIP = stunAddress || "";
        return createTemporaryObject(pageComponent, testCase);
    }

    function cleanup() {
        Controller.portForwardType = "";
        Controller.routerReportedExternalIP = "";
        Controller.externalIP = "";
    }

    function test_headings_data() {
        return [
            { tag: "NONE", heading: "Not Supported" },
            { tag: "DOUBLE_NAT", heading: "Double NAT Detected" },
            { tag: "BIDIRECTIONAL", heading: "Bi-Directional" },
            { tag: "BIDIRECTIONAL_UNCONFIRMED", heading: "Bi-Directional (unconfirmed)" },
            { tag: "MONODIRECTIONAL", heading: "One-Directional" },
            { tag: "MONODIRECTIONAL_UNCONFIRMED", heading: "One-Directional (unconfirmed)" },
            { tag: "FAILED", heading: "Test Failed" },
        ];
    }

    function test_headings(data) {
        const page = showPage(data.tag, "10.0.0.2", "203.0.113.7");
        const html = page.fullDescriptionPortForward();
        verify(html.startsWith("<P><B>" + data.heading + "</B></P>\n"), html);
        verify(html.indexOf("Security:") < 0 && html.indexOf("Peer to Peer:") < 0, html);
        verify(shownText(page).startsWith(data.heading));
    }

    // The unconfirmed verdicts repeat their confirmed paragraph word for word
    // and add the same paragraph on the unconfirmed port.
    function test_unconfirmedExtendsConfirmed_data() {
        return [
            { tag: "BIDIRECTIONAL", heading: "<P><B>Bi-Directional</B></P>\n" },
            { tag: "MONODIRECTIONAL", heading: "<P><B>One-Directional</B></P>\n" },
        ];
    }

    function test_unconfirmedExtendsConfirmed(data) {
        const page = showPage(data.tag);
        const confirmed = page.fullDescriptionPortForward();
        const paragraph = confirmed.substring(data.heading.length);
        verify(paragraph.startsWith("<P>") && paragraph.endsWith("</P>"), paragraph);

        Controller.portForwardType = data.tag + "_UNCONFIRMED";
        const unconfirmed = page.fullDescriptionPortForward();
        const body = unconfirmed.substring(unconfirmed.indexOf("</B></P>\n") + 9);
        verify(body.startsWith(paragraph + "\n<P>"), body);
        const extra = body.substring(paragraph.length + 1);
        verify(extra.indexOf("unable to confirm") > 0, extra);

        Controller.portForwardType = data.tag === "BIDIRECTIONAL" ? "MONODIRECTIONAL_UNCONFIRMED"
                                                                  : "BIDIRECTIONAL_UNCONFIRMED";
        verify(page.fullDescriptionPortForward().endsWith("\n" + extra));
    }

    function test_noExplanation_data() {
        return [
            { tag: "empty", keyword: "" },
            { tag: "lower case", keyword: "double_nat" },
            { tag: "mixed case", keyword: "Bidirectional" },
            { tag: "display name", keyword: "Test Failed" },
            { tag: "unknown", keyword: "TRIPLE_NAT" },
        ];
    }

    function test_noExplanation(data) {
        const page = showPage(data.keyword, "192.168.1.254", "203.0.113.7");
        compare(page.fullDescriptionPortForward(), "");
        compare(shownText(page), "");
    }

    function test_doubleNatCauses_data() {
        return [
            { tag: "192.168.1.254", router: "192.168.1.254", local: true },
            { tag: "192.168.0.1", router: "192.168.0.1", local: true },
            { tag: "10.0.0.2", router: "10.0.0.2", local: false },
            { tag: "172.16.0.2", router: "172.16.0.2", local: false },
            { tag: "100.64.0.1", router: "100.64.0.1", local: false },
            { tag: "192.169.0.1", router: "192.169.0.1", local: false },
            { tag: "empty", router: "", local: false },
        ];
    }

    function test_doubleNatCauses(data) {
        const page = showPage("DOUBLE_NAT", data.router, "203.0.113.7");
        const shown = shownText(page);
        verify(shown.indexOf("The local router has been assigned a WAN address of " + data.router + "\n") > 0,
               shown);
        verify(shown.indexOf("The STUN server says that your true external IP address is 203.0.113.7") > 0,
               shown);
        compare(shown.indexOf(consumerDevices) >= 0, data.local, shown);
        compare(shown.indexOf(cgnat) >= 0, !data.local, shown);
        verify(shown.indexOf("videogames, VPN or peer-to-peer") > 0, shown);

        const html = page.fullDescriptionPortForward();
        verify(html.indexOf("WAN address of <B>" + data.router + "</B></li>") > 0, html);
        verify(html.indexOf("true external IP address is <B>203.0.113.7</B></li></ul>") > 0, html);
        compare(html.indexOf("starts with <B>192.168</B>") > 0, data.local, html);
        // The general causes come as a second bulleted list of two items.
        compare(html.split("<ul>").length - 1, data.local ? 1 : 2, html);
        compare(html.split("<li>").length - 1, data.local ? 2 : 4, html);
    }

    // The addresses come from the network; whatever they hold is shown as
    // text and never becomes markup of the page.
    function test_addressesShowAsText_data() {
        return [
            { tag: "bold", address: "<b>x</b>" },
            { tag: "image", address: "<img src=\"file:///usr/share/pixmaps/debian-logo.png\">" },
            { tag: "link", address: "<a href=\"http://192.0.2.1/\">192.168.1.1</a>" },
            { tag: "entity", address: "10.0.0.1&amp;&lt;" },
            { tag: "closing tags", address: "</B></li></ul><h1>1.2.3.4" },
            { tag: "quotes", address: "'\"1.2.3.4\"'" },
        ];
    }

    function test_addressesShowAsText(data) {
        const routerPage = showPage("DOUBLE_NAT", data.address, "203.0.113.7");
        verify(shownText(routerPage).indexOf("WAN address of " + data.address + "\n") > 0,
               shownText(routerPage));
        verify(shownText(routerPage).indexOf(cgnat) > 0);

        const stunPage = showPage("DOUBLE_NAT", "10.0.0.2", data.address);
        verify(shownText(stunPage).indexOf("external IP address is " + data.address + "\n") > 0,
               shownText(stunPage));

        for (const page of [routerPage, stunPage]) {
            const document = findChild(page, "textDisplayer").text;
            verify(!/<img|<a |<h1/i.test(document), document);
        }
    }

    function test_followsTheControllerWhileShown() {
        const page = showPage("", "192.168.1.254", "203.0.113.7");
        compare(shownText(page), "");
        Controller.portForwardType = "DOUBLE_NAT";
        verify(shownText(page).indexOf(consumerDevices) > 0);
        Controller.routerReportedExternalIP = "100.64.0.1";
        verify(shownText(page).indexOf("WAN address of 100.64.0.1") > 0);
        verify(shownText(page).indexOf(cgnat) > 0);
        Controller.externalIP = "198.51.100.4";
        verify(shownText(page).indexOf("external IP address is 198.51.100.4") > 0);
        Controller.portForwardType = "FAILED";
        verify(shownText(page).startsWith("Test Failed"));
        Controller.portForwardType = "";
        compare(shownText(page), "");
    }
}
