import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Controller 1.0

// Product title, version and build time, and who made the program and the
// libraries it is built on.
Page {
    ColumnLayout {
        anchors.fill: parent

        MainPage.ScrollingColumn {
            Item { Layout.preferredHeight: 10 }

            ColumnLayout {
                Layout.fillWidth: true
                CreditLabel { text: "Quillmoor"; font.bold: true }
                CreditLabel { text: "Version " + Controller.applicationVersion }
                CreditLabel { text: "Built " + Controller.applicationBuildTimestamp }
            }

            ColumnLayout {
                Layout.fillWidth: true
                CreditLabel {
                    text: "Written by the Quillmoor developers, following the standards below"
                }
                LinkLabel { url: "https://www.rfc-editor.org/rfc/rfc3489" }
                LinkLabel { url: "https://www.rfc-editor.org/rfc/rfc6886" }
            }

            CreditLabel {
                text: "STUN client library by the Quillmoor developers"
            }

            ColumnLayout {
                Layout.fillWidth: true
                CreditLabel {
                    text: "PCP/NAT-PMP client library\nCopyright (c) 2026 the Quillmoor developers"
                }
                LinkLabel { url: "https://www.rfc-editor.org/rfc/rfc6887" }
            }

            ColumnLayout {
                Layout.fillWidth: true
                CreditLabel {
                    text: "miniupnpc\nCopyright (c) 2005-2022 Thomas Bernard\n\n" +
                          "Redistribution and use in source and binary forms, with or " +
                          "without modification, are permitted provided that the " +
                          "following conditions are met:\n" +
                          "1. Redistributions of source code must retain the above " +
                          "copyright notice, this list of conditions and the following " +
                          "disclaimer.\n" +
                          "2. Redistributions in binary form must reproduce the above " +
                          "copyright notice, this list of conditions and the following " +
                          "disclaimer in the documentation and/or other materials " +
                          "provided with the distribution.\n" +
                          "3. Neither the name of the University nor the names of its " +
                          "contributors may be used to endorse or promote products " +
                          "derived from this software without specific prior written " +
                          "permission.\n\n" +
                          "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND " +
                          "CONTRIBUTORS ``AS IS'' AND ANY EXPRESS OR IMPLIED WARRANTIES, " +
                          "INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF " +
                          "MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE " +
                          "DISCLAIMED.  IN NO EVENT SHALL THE HOLDERS OR CONTRIBUTORS BE " +
                          "LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, " +
                          "EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT " +
                          "LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS " +
                          "OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER " +
                          "CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, " +
                          "STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) " +
                          "ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF " +
                          "ADVISED OF THE POSSIBILITY OF SUCH DAMAGE."
                }
                LinkLabel { url: "http://miniupnp.free.fr/files/" }
            }
        }

        MainPage.FooterButton {
            text: "Back"
            onClicked: mainStackView.pop()
        }
    }

    component CreditLabel: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    // Shows a web address without its scheme and opens it in the desktop's browser.
    component LinkLabel: CreditLabel {
        required property string url
        text: "<html><style type=\"text/css\"></style><a href=\"" + url + "\">" +
              url.replace(/^[a-z]+:\/\//, "") + "</a></html>"
        onLinkActivated: (link) => Qt.openUrlExternally(link)
    }
}
