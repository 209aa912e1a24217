import QtQuick 2.2
import QtQuick.Window 2.2

// The chosen insurer: coverage banner, name, phone, logo and the answer to
// the 15 % sticker question.
Rectangle {
    id: root

    // The row handed on by the results list: name, phone, logo, treatment.
    property var model: ({})
    readonly property bool hasName: !!model && !!model.name
    readonly property var treatment: model ? model.treatment : undefined
    readonly property int logoPadding: 1

    width: 275
    height: 188
    color: "#00000000"
    state: !hasName ? "" : treatment === 0 ? "maybe" : treatment === 1 ? "" : "no"
    // Read out as one answer: the insurer, its phone, then the coverage line.
    Accessible.role: Accessible.Pane
    Accessible.name: [nameText.text, telText.text, status.text, indicText.text + " "
                      + firstAnswer.text, secondAnswer.text].filter(Boolean).join(", ")

    StatusRow {
        id: status

        objectName: "status"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        state: !root.hasName ? "" : root.treatment === 0 ? "maybe" : root.treatment === 1 ? "yes" : "no"
    }

    Rectangle {
        id: logoContainer

        width: 68
        height: 68
        anchors.top: status.bottom
        anchors.topMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 10
        clip: true
        color: "#ffffff"
        radius: 11
        border.color: "#f0f0f0"
        // One screen pixel at any scale, as the frame's.
        border.width: Math.max(1, Math.floor(Screen.devicePixelRatio)) / Screen.devicePixelRatio

        Image {
            id: logoImg

            objectName: "logoImg"
            anchors.fill: parent
            anchors.margins: root.logoPadding
            fillMode: Image.PreserveAspectFit
            smooth: true
            cache: false
            // Ids holding "nothing.png" stand for "no logo"; the provider never fetches them.
            source: "image://logos/" + (root.model && root.model.logo ? root.model.logo : "nothing.png")
            sourceSize.width: logoContainer.width - 2 * root.logoPadding
            sourceSize.height: logoContainer.height - 2 * root.logoPadding
        }

        BorderImage {
            anchors.fill: parent
            border.left: 11
            border.top: 11
            border.right: 11
            border.bottom: 11
            source: "../images/border.png"
        }
    }

    Text {
        id: nameText

        objectName: "nameText"
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.right: logoContainer.left
        anchors.rightMargin: 5
        anchors.verticalCenter: logoContainer.verticalCenter
        anchors.verticalCenterOffset: -8
        color: "#002257"
        font.family: "Arial"
        font.pointSize: 11 * point_factor
        font.bold: true
        wrapMode: Text.WrapAnywhere
        maximumLineCount: 3
        elide: Text.ElideRight
        renderType: Text.NativeRendering
        text: root.hasName ? root.model.name : qsTr("Mutuelle inconnue")
    }

    Text {
        id: telText

        objectName: "telText"
        anchors.top: nameText.bottom
        anchors.topMargin: 5
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.right: logoContainer.left
        anchors.rightMargin: 5
        color: "#002257"
        font.family: "Arial"
        font.pointSize: 10 * point_factor
        wrapMode: Text.WrapAnywhere
        maximumLineCount: 1
        elide: Text.ElideRight
        renderType: Text.NativeRendering
        text: root.model && root.model.phone ? root.model.phone : ""
    }

    Text {
        id: indicText

        anchors.bottom: parent.bottom
        anchors.bottomMargin: 32
        anchors.left: parent.left
        anchors.leftMargin: 20
        color: "#002257"
        font.family: "Arial"
        font.pointSize: 9 * point_factor
        maximumLineCount: 1
        renderType: Text.NativeRendering
        text: qsTr("Prise en charge des vignettes à 15% :")
    }

    Text {
        id: firstAnswer

        objectName: "firstAnswer"
        anchors.top: indicText.bottom
        anchors.topMargin: 5
        anchors.left: parent.left
        anchors.leftMargin: 20
        color: "#002257"
        font.family: "Arial"
        font.pointSize: 9 * point_factor
        font.bold: true
        renderType: Text.NativeRendering
        text: qsTr("Oui")
    }

    Image {
        id: tickImg

        objectName: "tickImg"
        anchors.verticalCenter: firstAnswer.verticalCenter
        anchors.left: firstAnswer.right
        anchors.leftMargin: 5
        fillMode: Image.PreserveAspectFit
        source: "../images/yes.png"
    }

    Text {
        id: secondAnswer

        objectName: "secondAnswer"
        anchors.verticalCenter: firstAnswer.verticalCenter
        anchors.left: tickImg.right
        anchors.leftMargin: 5
        color: "#002257"
        font.family: "Arial"
        font.pointSize: 9 * point_factor
        font.bold: true
        renderType: Text.NativeRendering
        text: ""
    }

    states: [
        State {
            name: "no"
            PropertyChanges { target: firstAnswer; text: qsTr("Non") }
            PropertyChanges { target: tickImg; source: "../images/no.png" }
        },
        State {
            name: "maybe"
            PropertyChanges { target: firstAnswer; text: qsTr("Variable") }
            PropertyChanges { target: tickImg; source: "../images/maybe2.png" }
            PropertyChanges { target: secondAnswer; text: qsTr("Appeler") }
        }
    ]
}
