import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import App.Controller 1.0

Window {
    width: 300
    height: 550
    visible: true
    title: qsTr("Quillmoor")

    StackView {
        id: mainStackView
        anchors.fill: parent
        initialItem: "MainPage.qml"
    }
}
