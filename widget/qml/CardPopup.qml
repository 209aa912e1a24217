import QtQuick 2.2

// Scene of the card window: two annotated insurer cards that show where to
// read the coverage of medicines on a patient's card.
Rectangle {
    id: root

    readonly property int cardMargin: 10
    readonly property int cardSpacing: 20

    signal closeCard()
    signal enableDragging()

    width: 677
    height: 645
    color: "#00000000"

    PopupContainer {
        id: container

        objectName: "container"
        anchors.fill: parent
        clip: true
        title: qsTr("Perlane")
        onClose: root.closeCard()
        onEnableDragging: root.enableDragging()

        // Its content is exactly its own size, so it neither scrolls nor
        // follows the mouse.
        Flickable {
            id: flickable

            objectName: "flickable"
            anchors.fill: parent
            anchors.margins: root.cardMargin

            Image {
                id: card1

                objectName: "card1"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                fillMode: Image.PreserveAspectFit
                source: "../images/card1.png"
            }

            Image {
                id: card2

                objectName: "card2"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: card1.bottom
                anchors.topMargin: root.cardSpacing
                fillMode: Image.PreserveAspectFit
                source: "../images/card2.png"
            }
        }
    }
}
