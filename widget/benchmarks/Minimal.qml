import QtQuick 2.2

Rectangle {
    width: 275
    height: 100
    color: "#002457"

    Text {
        anchors.centerIn: parent
        color: "#ffffff"
        font.family: "Arial"
        text: "Perlane"
    }
}
