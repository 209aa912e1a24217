import QtQuick 2.2
import QtQuick.Window 2.2

// Frame of the card window: the widget frame's look with a close cross in
// place of the context menu, and no height states.
Rectangle {
    id: root

    default property alias content: contentItem.children
    property alias header: headerExtra.children
    property alias title: textTitle.text

    signal close()
    signal enableDragging()

    width: 800
    height: 600
    color: "#002457"
    radius: 4
    border.color: "#ffffff"
    // One screen pixel (two from 200 %) at any scale: a fractional width would
    // be smeared over two pixel columns.
    border.width: Math.max(1, Math.floor(Screen.devicePixelRatio)) / Screen.devicePixelRatio

    Item {
        id: headerItem

        height: 42
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top

        Image {
            id: logo

            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 10
            fillMode: Image.PreserveAspectFit
            source: "../images/logo-vormel.jpg"
        }

        Text {
            id: textTitle

            anchors.left: logo.right
            anchors.bottom: logo.bottom
            anchors.bottomMargin: 2
            color: "#7c879c"
            font.family: "Arial"
            font.pointSize: 10 * point_factor
            text: qsTr("Title")
        }

        MouseArea {
            id: dragArea

            objectName: "dragArea"
            anchors.left: parent.left
            anchors.right: headerExtra.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            acceptedButtons: Qt.LeftButton
            onPressed: root.enableDragging()
            Accessible.role: Accessible.TitleBar
            Accessible.name: textTitle.text
        }

        Item {
            id: headerExtra

            anchors.left: textTitle.right
            anchors.leftMargin: 10
            anchors.right: closeImg.left
            anchors.rightMargin: 10
            anchors.top: parent.top
            anchors.topMargin: 5
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 5
        }

        Image {
            id: closeImg

            objectName: "closeImg"
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 12
            fillMode: Image.PreserveAspectFit
            opacity: 1
            source: "../images/cross.png"

            MouseArea {
                id: closeArea

                objectName: "closeArea"
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onEntered: closeImg.opacity = 0.66
                onExited: closeImg.opacity = 1
                onClicked: root.close()
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Fermer")
                Accessible.onPressAction: root.close()
            }
        }
    }

    Rectangle {
        id: contentItem

        objectName: "contentItem"
        height: root.height - (5 + headerItem.height)
        anchors.top: headerItem.bottom
        anchors.left: parent.left
        anchors.leftMargin: 1
        anchors.right: parent.right
        anchors.rightMargin: 1
        clip: true
        color: "#f0f0f0"
    }
}
