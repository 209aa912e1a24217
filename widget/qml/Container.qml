import QtQuick 2.2
import QtQuick.Window 2.2
import QtQuick.Controls 1.1

// The widget's frame: a dark header with logo, title, a slot for extra
// controls, drag handle and context menu, above a clipping content area.
// Its state ("base", "tiny", "medium") sets its height.
Rectangle {
    id: root

    default property alias content: contentItem.children
    property alias header: headerExtra.children
    property alias title: textTitle.text
    property alias internalState: root.state
    property alias launchOnStart: startMenuItem.checked

    signal enableDragging()
    signal about()
    signal close()

    function openContextMenu() {
        contextMenu.popup();
    }

    width: 275
    height: 100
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

            // Left presses fall through to the drag area; right clicks open the menu.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: root.openContextMenu()
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Menu")
                Accessible.onPressAction: root.openContextMenu()
            }
        }

        Menu {
            id: contextMenu

            objectName: "contextMenu"

            MenuItem {
                id: startMenuItem

                objectName: "startMenuItem"
                text: qsTr("Lancer au démarrage")
                checkable: true
            }

            MenuItem {
                text: qsTr("A propos")
                onTriggered: root.about()
            }

            MenuItem {
                text: qsTr("Quitter")
                onTriggered: root.close()
            }
        }

        Item {
            id: headerExtra

            objectName: "headerExtra"
            anchors.left: textTitle.right
            anchors.leftMargin: 13
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.top: parent.top
            anchors.topMargin: 5
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 5
        }
    }

    Rectangle {
        id: contentItem

        objectName: "contentItem"
        anchors.top: headerItem.bottom
        anchors.left: parent.left
        anchors.leftMargin: 1
        anchors.right: parent.right
        anchors.rightMargin: 1
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 5
        clip: true
        color: "#f9f9f9"
    }

    states: [
        State {
            name: "base"
            PropertyChanges { target: root; height: 100 }
        },
        State {
            name: "medium"
            PropertyChanges { target: root; height: 288 }
        },
        State {
            name: "tiny"
            PropertyChanges { target: root; height: 214 }
        }
    ]

    transitions: Transition {
        // Velocity stays at its default, so short changes run faster than 600 ms.
        SmoothedAnimation {
            property: "height"
            duration: 600
            easing.type: Easing.InOutQuad
        }
    }
}
