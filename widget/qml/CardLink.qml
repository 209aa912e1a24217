import QtQuick 2.2

// Clickable invitation to open the card window. Its user binds enabled and
// opacity; a disabled link lets clicks through to what lies beneath.
Item {
    id: root

    signal clicked()

    width: 275
    height: 62

    Text {
        id: tipText

        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 9
        color: "#002357"
        font.family: "Arial"
        font.pointSize: 9 * point_factor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        renderType: Text.NativeRendering
        text: qsTr("Visualiser une carte de mutuelle")
    }

    Image {
        id: cardImg

        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 2
        fillMode: Image.PreserveAspectFit
        source: "../images/card-big.jpg"
    }

    MouseArea {
        id: cardArea

        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
        Accessible.role: Accessible.Button
        Accessible.name: tipText.text
        Accessible.onPressAction: root.clicked()
    }
}
