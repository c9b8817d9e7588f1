import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Controller 1.0

// Placeholder until the page's content exists: only the footer button.
Page {
    ColumnLayout {
        anchors.fill: parent

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        Button {
            text: "Back"
            font.pixelSize: 25
            height: 30
            Layout.alignment: Qt.AlignHCenter | Qt.AlignBottom
            Layout.fillWidth: true
            onClicked: mainStackView.pop()
        }
    }
}
