import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Controller 1.0

// Explains the NAT type of the last analysis: what the device does, how safe
// it is and how well peer-to-peer software can reach this computer.
Page {
    function fullDescriptionNatType() {
        switch (Controller.natType) {
        case "ERROR_DETECTING_NAT":
            return qsTr("<P><B>Error Detecting NAT</B></P>\n" +
                        "<P>This error usually comes from a badly formed STUN server name. " +
                        "Check the name, or choose another STUN server from the list.</P>");
        case "FIREWALL_BLOCKS_UDP":
            return qsTr("<P><B>Firewall is Blocking UDP</B></P>\n" +
                        "<P>Quillmoor could not communicate with the STUN server. " +
                        "Either a firewall is blocking UDP port 3478, or the STUN server " +
                        "is not responding. Try another STUN server.</P>");
        case "FULL_CONE_NAT":
            return qsTr("<P><B>Full Cone NAT (NAT 1)</B></P>\n" +
                        "<P>A full cone NAT accepts communication with any other computer. " +
                        "This leaves your network open to third parties who scan it for " +
                        "security holes. A full cone NAT tends to indicate a cheaper or more " +
                        "basic NAT device, usually a consumer modem.</P>\n" +
                        "<P><B>Security:</B> Poor, third parties can scan your network for exploits.</P>\n" +
                        "<P><B>Peer to Peer:</B> Excellent, peer-to-peer products may connect " +
                        "even without a matchmaking service.</P>");
        case "OPEN_INTERNET":
            return qsTr("<P><B>Open Internet</B></P>\n" +
                        "<P>No NAT was detected. Your computer seems to connect openly to the " +
                        "Internet.</P>\n" +
                        "<P><B>Security:</B> None, there seems to be no firewall or NAT " +
                        "protection, and your computer may be open to scanning and attack " +
                        "by third parties.</P>\n" +
                        "<P><B>Peer to Peer:</B> Excellent, peer-to-peer products can easily " +
                        "connect without a matchmaking service.</P>");
        case "RESTRICTED_CONE_NAT":
            return qsTr("<P><B>Restricted Cone NAT (NAT 2)</B></P>\n" +
                        "<P>A restricted cone NAT accepts communication with any other computer " +
                        "as long as your computer starts it. This kind of NAT balances " +
                        "security and usability well and is quite common among consumer " +
                        "routers and modems.</P>\n" +
                        "<P><B>Security:</B> Fair, third parties cannot contact your computer, " +
                        "but any computer that it contacts may be able to scan it for " +
                        "exploits.</P>\n" +
                        "<P><B>Peer to Peer:</B> Good, peer-to-peer products that use a " +
                        "matchmaking service will be able to connect.</P>");
        case "RESTRICTED_PORT_CONE_NAT":
            return qsTr("<P><B>Restricted Port Cone NAT (NAT 3)</B></P>\n" +
                        "<P>Like a restricted cone NAT, a restricted port cone NAT accepts " +
                        "communication with any other computer as long as your computer " +
                        "starts it, and it strikes the same balance of security and " +
                        "usability. For non-business consumers this kind of NAT is the best " +
                        "option.</P>\n" +
                        "<P><B>Security:</B> Good, third parties cannot contact your computer.</P>\n" +
                        "<P><B>Peer to Peer:</B> Good, peer-to-peer products that use a " +
                        "matchmaking service will be able to connect.</P>");
        case "SYMMETRIC_NAT":
            return qsTr("<P><B>Symmetric NAT (NAT 4)</B></P>\n" +
                        "<P>A symmetric NAT gives every external address its own external " +
                        "port number and requires your computer to start every contact. " +
                        "Such NATs are typically business-class products: they allow " +
                        "client/server interaction while making peer-to-peer connectivity " +
                        "effectively impossible.</P>\n" +
                        "<P><B>Security:</B> Good, third parties cannot contact your computer.</P>\n" +
                        "<P><B>Peer to Peer:</B> Poor, most peer-to-peer technologies will be " +
                        "unable to connect to your computer.</P>");
        case "SYMMETRIC_UDP_FIREWALL":
            return qsTr("<P><B>Symmetric UDP Firewall</B></P>\n" +
                        "<P>Your computer has a global IP address, but a firewall lets in only " +
                        "traffic from computers that your computer contacted first.</P>\n" +
                        "<P><B>Security:</B> Good, third parties cannot interfere with your " +
                        "computer through the firewall.</P>\n" +
                        "<P><B>Peer to Peer:</B> Good, peer-to-peer products that use a " +
                        "matchmaking service will be able to connect.</P>");
        }
        return "";
    }

    ExplanationFrame {
        anchors.fill: parent
        text: fullDescriptionNatType()
    }

    // A scrolling rich-text view above the "Back" button; the port-forward
    // explanation page shows its text in the same frame.
    component ExplanationFrame: ColumnLayout {
        property alias text: textDisplayer.text

        spacing: 20

        Flickable {
            id: scrollContainer
            objectName: "scrollContainer"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: textDisplayer.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            TextEdit {
                id: textDisplayer
                objectName: "textDisplayer"
                width: scrollContainer.width
                leftPadding: 20
                rightPadding: 20
                wrapMode: Text.WordWrap
                textFormat: Text.RichText
                font.pixelSize: 15
                readOnly: true
                color: palette.windowText
                selectionColor: palette.highlight
                selectedTextColor: palette.highlightedText
            }
        }

        MainPage.FooterButton {
            text: "Back"
            onClicked: mainStackView.pop()
        }
    }
}
