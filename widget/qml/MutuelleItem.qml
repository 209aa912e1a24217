import QtQuick 2.2

// One suggestion row: coverage icon, insurer name and a small logo. It looks
// hovered while highlighted; on its own a row is highlighted while the mouse
// is over it, and a list may highlight it otherwise (keyboard).
Rectangle {
    id: root

    property string name
    property var logo
    property var treatment
    property bool highlighted: mouseArea.containsMouse
    readonly property int logoPadding: 1
    // Read out after the name, as the coverage banner words it.
    readonly property string coverageText: treatment === 0
                                           ? qsTr("Variable selon contrat")
                                           : treatment === 1 ? qsTr("Pris en charge par la mutuelle")
                                                             : qsTr("Non pris en charge")

    signal clicked()
    // The mouse came over the row, or moved on it, at this point of the scene.
    signal pointerEntered(real sceneX, real sceneY)
    signal pointerMoved(real sceneX, real sceneY)

    function scenePointer() {
        return mouseArea.mapToItem(null, mouseArea.mouseX, mouseArea.mouseY);
    }

    width: 275
    height: 38
    state: highlighted ? "hovered" : "base"
    Accessible.role: Accessible.ListItem
    Accessible.name: name + ", " + coverageText
    Accessible.selected: highlighted
    Accessible.onPressAction: root.clicked()

    Rectangle {
        id: container

        objectName: "container"
        anchors.fill: parent
        // The white row colour shows below as a 2 px line between rows.
        anchors.bottomMargin: 2
        color: "#f0f0f0"

        Image {
            id: tickImg

            objectName: "tickImg"
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 14
            fillMode: Image.PreserveAspectFit
            source: root.treatment === 0 ? "../images/maybe.png"
                                         : root.treatment === 1 ? "../images/yes.png"
                                                                : "../images/no.png"
        }

        Text {
            id: nameText

            objectName: "nameText"
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: tickImg.right
            anchors.leftMargin: 14
            anchors.right: logoContainer.left
            anchors.rightMargin: 5
            color: "#002357"
            font.family: "Arial"
            font.pointSize: 10 * point_factor
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 1
            elide: Text.ElideRight
            renderType: Text.NativeRendering
            text: root.name
        }

        Rectangle {
            id: logoContainer

            // A fixed size (4 px inside the row's top and bottom), so that the
            // logo is asked for once, at its final size, when the row is built.
            width: 30
            height: 28
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            color: "#ffffff"
            radius: 4

            Image {
                id: logoImg

                objectName: "logoImg"
                anchors.fill: parent
                fillMode: Image.PreserveAspectFit
                smooth: true
                // Asked again each time the row is built, so that a logo fetched
                // in the meantime shows up.
                cache: false
                source: "image://logos/" + root.logo
                sourceSize.width: logoContainer.width - 2 * root.logoPadding
                sourceSize.height: logoContainer.height - 2 * root.logoPadding
            }

            BorderImage {
                id: borderImg

                objectName: "borderImg"
                anchors.fill: parent
                border.left: 11
                border.top: 11
                border.right: 11
                border.bottom: 11
                source: "../images/border_small.png"
            }
        }

        MouseArea {
            id: mouseArea

            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onEntered: {
                var point = root.scenePointer();
                root.pointerEntered(point.x, point.y);
            }
            onPositionChanged: {
                var point = root.scenePointer();
                root.pointerMoved(point.x, point.y);
            }
            onClicked: root.clicked()
        }
    }

    states: [
        State {
            name: "base"
            PropertyChanges { target: container; color: "#f0f0f0" }
            PropertyChanges { target: borderImg; source: "../images/border_small.png" }
        },
        State {
            name: "hovered"
            PropertyChanges { target: container; color: "#dfdfdf" }
            PropertyChanges { target: borderImg; source: "../images/border_small.hovered.png" }
        }
    ]
}
