import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Controller 1.0

Page {
    ColumnLayout {
        anchors.fill: parent

        ComboBox {
            editable: true
            Layout.fillWidth: true
            model: ["stun.stunprotocol.org"]
            onEditTextChanged: Controller.currentStunServer = editText
        }

        Button {
            text: "Start"
            Layout.fillWidth: true
            enabled: !Controller.isProcessingNow
            onClicked: Controller.doFullAnalysis()
        }

        Item { Layout.fillHeight: true }

        Button {
            text: "Credits"
            Layout.fillWidth: true
            onClicked: mainStackView.push("Credits.qml")
        }
    }
}
