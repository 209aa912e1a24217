import QtQuick 2.2

// Coverage banner: grey "no information" by default, green, red or teal for a
// chosen insurer. Its user sets the state.
Rectangle {
    id: root

    readonly property alias text: nameText.text

    width: 275
    height: 52
    color: "#c5c5c5"
    Accessible.role: Accessible.StaticText
    Accessible.name: nameText.text

    Item {
        id: tickItem

        width: 53
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.bottom: parent.bottom

        Image {
            id: tickImg

            objectName: "tickImg"
            anchors.centerIn: parent
            fillMode: Image.PreserveAspectFit
            source: "../images/no-white.png"
        }
    }

    Text {
        id: nameText

        objectName: "nameText"
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: tickItem.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 5
        color: "#ffffff"
        font.family: "Arial"
        font.pointSize: 10 * point_factor
        renderType: Text.NativeRendering
        text: qsTr("Aucune information trouvée")
    }

    states: [
        State {
            name: "yes"
            PropertyChanges { target: root; color: "#68c266" }
            PropertyChanges { target: tickImg; source: "../images/yes-white.png" }
            PropertyChanges { target: nameText; text: qsTr("Pris en charge par la mutuelle") }
        },
        State {
            name: "no"
            PropertyChanges { target: root; color: "#e2270e" }
            PropertyChanges { target: nameText; text: qsTr("Non pris en charge") }
        },
        State {
            // Keeps the white cross of the default look: only colour and text change.
            name: "maybe"
            PropertyChanges { target: root; color: "#66c2b7" }
            PropertyChanges { target: nameText; text: qsTr("Variable selon contrat") }
        }
    ]
}
