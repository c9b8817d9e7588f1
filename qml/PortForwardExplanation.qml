import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Controller 1.0

// Explains the port-forwarding verdict of the last analysis; for a double NAT
// it names the two external addresses that disagree.
Page {
    // Each paragraph that two verdicts share is written once.
    readonly property string bidirectionalParagraph:
        qsTr("<P>Your local router opened a bi-directional port: outgoing and incoming " +
             "traffic use the same external port number.</P>")
    readonly property string monodirectionalParagraph:
        qsTr("<P>Your local router forwards incoming traffic from an external port, but " +
             "outgoing traffic uses a different port number.</P>")
    readonly property string unconfirmedParagraph:
        qsTr("<P>The STUN server was unable to confirm that this port is open to traffic " +
             "from third parties. Rerun the test with another STUN server; if the error " +
             "recurs, something is blocking traffic from third parties to this device.</P>")

    // The addresses come from the router and from the STUN server: they enter
    // the rich text as plain text, never as markup.
    function htmlEscaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                   .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
    }

    function fullDescriptionPortForward() {
        switch (Controller.portForwardType) {
        case "NONE":
            return qsTr("<P><B>Not Supported</B></P>\n" +
                        "<P>Your local router did not answer the requests to forward a port " +
                        "with the PMP, PCP or UPnP protocols.</P>");
        case "BIDIRECTIONAL":
            return qsTr("<P><B>Bi-Directional</B></P>\n") + bidirectionalParagraph;
        case "BIDIRECTIONAL_UNCONFIRMED":
            return qsTr("<P><B>Bi-Directional (unconfirmed)</B></P>\n") + bidirectionalParagraph +
                   "\n" + unconfirmedParagraph;
        case "MONODIRECTIONAL":
            return qsTr("<P><B>One-Directional</B></P>\n") + monodirectionalParagraph;
        case "MONODIRECTIONAL_UNCONFIRMED":
            return qsTr("<P><B>One-Directional (unconfirmed)</B></P>\n") + monodirectionalParagraph +
                   "\n" + unconfirmedParagraph;
        case "FAILED":
            return qsTr("<P><B>Test Failed</B></P>\n" +
                        "<P>Your local router reported that the port has been forwarded, but " +
                        "the STUN server is not responding correctly. Rerun the test with " +
                        "another STUN server.</P>");
        case "DOUBLE_NAT":
            var doubleNAT = "";
            doubleNAT += qsTr("<P><B>Double NAT Detected</B></P>\n" +
                              "<P>Your local router is double-NAT-ed: two NAT devices are " +
                              "connected one after the other. This is indicated by the " +
                              "following:</P>\n" +
                              "<ul><li>The local router has been assigned a WAN address of <B>");
            doubleNAT += htmlEscaped(Controller.routerReportedExternalIP) + "</B></li>";
            doubleNAT += "<li>The STUN server says that your true external IP address is <B>" +
                         htmlEscaped(Controller.externalIP) + "</B></li></ul>\n";
            if (Controller.routerReportedExternalIP.startsWith("192.168"))
                doubleNAT += qsTr("<P>Your router was assigned a WAN address that starts with " +
                                  "<B>192.168</B>. This indicates that the double NAT comes " +
                                  "from two or more consumer devices installed locally, such " +
                                  "as a WIFI access point and a modem provided by your ISP.</P>\n");
            else
                doubleNAT += qsTr("<P>A double NAT is usually caused by one of the following " +
                                  "scenarios:</P>\n" +
                                  "<ul><li>A WIFI access point or router is plugged into the " +
                                  "modem of your ISP, and both devices offer NAT.</li>\n" +
                                  "<li>Your ISP uses carrier-grade NAT (CGNAT).</li></ul>\n");
            doubleNAT += "<P>A double NAT is not always a problem that needs solving: most " +
                         "Internet services work fine with it. It may be the cause, though, " +
                         "when videogames, VPN or peer-to-peer services have problems.</P>";
            return doubleNAT;
        }
        return "";
    }

    NatTypeExplanation.ExplanationFrame {
        anchors.fill: parent
        text: fullDescriptionPortForward()
    }
}
