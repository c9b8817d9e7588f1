import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Controller 1.0

Page {
    property bool isRunOnce: false

    function describeNatType() {
        switch (Controller.natType) {
        case "ERROR_DETECTING_NAT": return "Error Detecting NAT"
        case "FIREWALL_BLOCKS_UDP": return "Firewall is Blocking UDP"
        case "FULL_CONE_NAT": return "Full Cone NAT"
        case "OPEN_INTERNET": return "Open Internet"
        case "RESTRICTED_CONE_NAT": return "Restricted Cone NAT"
        case "RESTRICTED_PORT_CONE_NAT": return "Restricted Port Cone NAT"
        case "SYMMETRIC_NAT": return "Symmetric NAT"
        case "SYMMETRIC_UDP_FIREWALL": return "Symmetric UDP Firewall"
        default: return ""
        }
    }

    function describePortForwardType() {
        switch (Controller.portForwardType) {
        case "NONE": return "Not Supported"
        case "DOUBLE_NAT": return "Double NAT Detected"
        case "BIDIRECTIONAL": return "Bi-Directional"
        case "BIDIRECTIONAL_UNCONFIRMED": return "Bi-Directional (unconfirmed)"
        case "MONODIRECTIONAL": return "One-Directional"
        case "MONODIRECTIONAL_UNCONFIRMED": return "One-Directional (unconfirmed)"
        case "FAILED": return "Test Failed"
        default: return ""
        }
    }

    // A section that fades in and grows while showThis is true and fades out
    // and shrinks otherwise.
    component FadingSection: ColumnLayout {
        property bool showThis: false

        Layout.fillWidth: true
        opacity: showThis ? 1 : 0
        visible: opacity > 0
        Layout.preferredHeight: showThis ? implicitHeight : 0

        Behavior on opacity {
            NumberAnimation { duration: 250 }
        }
        Behavior on Layout.preferredHeight {
            NumberAnimation { duration: 250 }
        }
    }

    // Read-only result text that follows the system colours and can be copied.
    component ResultTextEdit: TextEdit {
        readOnly: true
        selectByMouse: true
        color: palette.windowText
        selectionColor: palette.highlight
        selectedTextColor: palette.highlightedText
    }

    component ResultTextInput: TextInput {
        readOnly: true
        selectByMouse: true
        color: palette.windowText
        selectionColor: palette.highlight
        selectedTextColor: palette.highlightedText
    }

    // A result text that takes the width its row leaves it. A longer text is
    // cut at the item's edges and shows from its first character on, except
    // while the user works in it (selecting scrolls it then).
    component FittedResultTextInput: ResultTextInput {
        Layout.fillWidth: true
        clip: true
        autoScroll: activeFocus
    }

    component SectionCaption: Label {
        font.bold: true
    }

    component ExplanationButton: Button {
        text: "?"
        font.pixelSize: 20
        implicitWidth: 20
        Layout.alignment: Qt.AlignRight
    }

    // The scrolling area of a page: a column with 20-pixel side margins that
    // scrolls vertically only. The credits page uses it too.
    component ScrollingColumn: Flickable {
        id: scrollContainer
        objectName: "scrollContainer"

        default property alias columnData: mainColumn.data

        Layout.fillWidth: true
        Layout.fillHeight: true
        contentWidth: width
        contentHeight: mainColumn.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AsNeeded
        }

        flickableData: Item {
            id: mainColumnWrapper
            width: scrollContainer.width

            ColumnLayout {
                id: mainColumn
                objectName: "mainColumn"
                spacing: 20
                width: parent.width - 40
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    }

    // The full-width button below the scrolling area of every page.
    component FooterButton: Button {
        objectName: "footerButton"
        font.pixelSize: 25
        height: 30
        Layout.alignment: Qt.AlignHCenter | Qt.AlignBottom
        Layout.fillWidth: true
    }

    ColumnLayout {
        anchors.fill: parent

        ScrollingColumn {
            Item {
                Layout.preferredHeight: 10
            }

            FadingSection {
                id: preamble
                objectName: "preamble"
                showThis: !isRunOnce && !Controller.isProcessingNow

                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.bold: true
                    text: "Quillmoor"
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: "Version " + Controller.applicationVersion
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Network Address Translation (NAT) devices share a single internet (IP) address among all the devices of your local network."
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "To find out how your NAT device works, this program has to talk to a STUN server, which lies outside your local network. Type the address of a STUN server or choose one from the list below."
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "It is always a good idea to run multiple tests using different STUN servers."
                }
            }

            ComboBox {
                id: stunServerChooser
                objectName: "stunServerChooser"
                model: [
                    "stun.stunprotocol.org",
                    "stun.sipgate.net",
                    "stun.voipgate.com",
                    "stun.ekiga.net",
                    "stun.freeswitch.org",
                    "stun.voip.blackberry.com",
                    "stun.nextcloud.com:443",
                    "stun.antisip.com",
                    "stun.counterpath.com",
                    "stun.schlund.de"
                ]
                editable: true
                font.pixelSize: 20
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                Layout.preferredHeight: 35
                onEditTextChanged: Controller.currentStunServer = editText
                // An entry chosen while the field has the focus (by the arrow
                // keys) lands with the cursor at its end: the cursor goes to
                // its start, so that the field shows the start.
                onActivated: contentItem.cursorPosition = 0
                Component.onCompleted: {
                    if (model.length > 0)
                        currentIndex = Math.floor(Math.random() * model.length)
                }

                // The field follows its cursor only while the user works in it;
                // otherwise it shows its text from the first character on.
                Binding {
                    target: stunServerChooser.contentItem
                    property: "autoScroll"
                    value: stunServerChooser.contentItem.activeFocus
                }
            }

            Button {
                id: startButton
                objectName: "startButton"
                text: "Start"
                font.pixelSize: 25
                Layout.fillWidth: true
                enabled: !Controller.isProcessingNow
                onClicked: {
                    Controller.doFullAnalysis()
                    isRunOnce = true
                }
            }

            FadingSection {
                id: internalIPSection
                objectName: "internalIPSection"
                spacing: 5
                showThis: Controller.internalIP.length > 0

                SectionCaption {
                    text: "Internal IP"
                }
                Frame {
                    Layout.fillWidth: true

                    ResultTextEdit {
                        objectName: "internalIPText"
                        width: parent.width
                        wrapMode: TextEdit.WrapAnywhere
                        text: Controller.internalIP
                    }
                }
            }

            FadingSection {
                id: externalIPSection
                objectName: "externalIPSection"
                spacing: 5
                showThis: Controller.externalIP.length > 0

                SectionCaption {
                    text: "External IP"
                }
                Frame {
                    Layout.fillWidth: true

                    ResultTextInput {
                        text: Controller.externalIP
                    }
                }
            }

            FadingSection {
                id: natTypeSection
                objectName: "natTypeSection"
                spacing: 5
                showThis: Controller.natType.length > 0

                SectionCaption {
                    text: "NAT Type"
                }
                Frame {
                    objectName: "natTypeFrame"
                    Layout.fillWidth: true
                    padding: 5

                    RowLayout {
                        anchors.fill: parent

                        FittedResultTextInput {
                            objectName: "natTypeText"
                            text: describeNatType()
                        }
                        ExplanationButton {
                            objectName: "natTypeHelpButton"
                            onClicked: mainStackView.push("NatTypeExplanation.qml")
                        }
                    }
                }
            }

            FadingSection {
                id: portForwardTypeSection
                objectName: "portForwardTypeSection"
                spacing: 5
                showThis: Controller.portForwardType.length > 0

                SectionCaption {
                    text: "Port Forward Type"
                }
                Frame {
                    objectName: "portForwardTypeFrame"
                    Layout.fillWidth: true
                    padding: 5

                    RowLayout {
                        anchors.fill: parent

                        FittedResultTextInput {
                            objectName: "portForwardTypeText"
                            text: describePortForwardType()
                        }
                        ExplanationButton {
                            objectName: "portForwardTypeHelpButton"
                            onClicked: mainStackView.push("PortForwardExplanation.qml")
                        }
                    }
                }
            }

            FadingSection {
                id: upnpRouterInformationSection
                objectName: "upnpRouterInformationSection"
                spacing: 5
                showThis: (Controller.upnpRouterInformation.length > 0) && (showDiagnostics.checked)

                SectionCaption {
                    text: "UPnP Router Information"
                }
                Frame {
                    Layout.fillWidth: true

                    ResultTextEdit {
                        objectName: "upnpRouterInformationText"
                        anchors.fill: parent
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 10
                        font.family: "monospace"
                        leftPadding: 10
                        rightPadding: 10
                        text: Controller.upnpRouterInformation
                    }
                }
            }

            FadingSection {
                id: natTestLogSection
                objectName: "natTestLogSection"
                spacing: 5
                showThis: (Controller.natTestLog.length > 0) && (showDiagnostics.checked)

                SectionCaption {
                    text: "NAT Test Log"
                }
                Frame {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 200

                    ScrollView {
                        anchors.fill: parent

                        TextArea {
                            id: natLogtextDisplayer
                            objectName: "natLogtextDisplayer"
                            readOnly: true
                            wrapMode: TextArea.Wrap
                            font.pixelSize: 10
                            font.family: "monospace"
                            leftPadding: 10
                            rightPadding: 10
                            text: Controller.natTestLog
                        }
                    }
                }
            }

            RowLayout {
                id: statusRow
                objectName: "statusRow"
                Layout.fillWidth: true
                visible: Controller.isProcessingNow

                BusyIndicator {
                    running: Controller.isProcessingNow
                }
                // A status may carry the address a router reported: shown as
                // written, never read as markup.
                Label {
                    objectName: "statusText"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: Controller.currentProcessingStatus
                }
            }

            CheckBox {
                id: showDiagnostics
                objectName: "showDiagnostics"
                text: "Show Diagnostics"
                Layout.fillWidth: true
                visible: isRunOnce && !Controller.isProcessingNow
            }

            Item {
                Layout.preferredHeight: 10
            }
        }

        FooterButton {
            text: "Credits"
            onClicked: mainStackView.push("Credits.qml")
        }
    }
}
