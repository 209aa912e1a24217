import QtQuick 2.2
import QtQuick.Controls 1.1
import QtQuick.Controls.Styles 1.1
import QtQuick.LocalStorage 2.0
import VormelPerlane.Search 1.0
import "../js/AutocompleteLogic.js" as Logic
import "../js/Bdd.js" as Bdd

// The search bar: search button, text field and cancel cross. It owns the
// suggestion model and refills it from the store at every change of the text.
// Up and Down ask for the highlight to move, Enter for the highlighted
// suggestion, Escape clears the text as the cancel cross does.
Rectangle {
    id: root

    property alias placeholder: textSearch.placeholderText
    property alias model: model
    readonly property bool active: textSearch.text !== ""
    readonly property bool hasResults: model.count > 0 && active

    signal changed()
    signal navigate(int step)
    signal accepted()

    // Empties the text, and so the suggestions, and leaves the focus in the field.
    function clear() {
        textSearch.text = "";
        textSearch.forceActiveFocus();
    }

    width: 275
    height: 53
    color: "#8192ad"
    border.color: "#00000000"

    Component.onCompleted: {
        // The user can type at once, even when the store fails to open.
        try {
            Bdd.init();
        } finally {
            textSearch.forceActiveFocus();
        }
    }

    SuggestionModel {
        id: model
    }

    Rectangle {
        id: searchRec

        width: height
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        color: "#405b82"

        Image {
            id: searchImg

            anchors.centerIn: parent
            fillMode: Image.PreserveAspectFit
            opacity: 0.6
            source: "../images/loop.png"
        }

        MouseArea {
            id: searchMouseArea

            objectName: "searchMouseArea"
            anchors.fill: parent
            hoverEnabled: true
            onEntered: searchImg.opacity = 1
            onExited: searchImg.opacity = 0.6
            onClicked: root.changed()
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Rechercher")
            Accessible.onPressAction: root.changed()
        }
    }

    TextField {
        id: textSearch

        objectName: "textSearch"
        anchors.left: searchRec.right
        anchors.right: cancelItem.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        font.family: "Arial"
        font.pointSize: 10 * point_factor
        placeholderText: qsTr("Placeholder")
        style: TextFieldStyle {
            padding.left: 10
            background: Item {}
            textColor: "#ffffff"
            placeholderTextColor: "#cbd2dd"
            selectionColor: "#ffffff"
            selectedTextColor: "#8192ad"
            renderType: Text.NativeRendering
        }
        Accessible.name: placeholderText
        Keys.onUpPressed: root.navigate(-1)
        Keys.onDownPressed: root.navigate(1)
        Keys.onEscapePressed: root.clear()
        onAccepted: root.accepted()
        onTextChanged: {
            Logic.filter(text);
            root.changed();
        }
    }

    Item {
        id: cancelItem

        width: 40
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom

        Image {
            id: cross

            anchors.centerIn: parent
            opacity: 0.33
            source: "../images/cross.png"
        }

        MouseArea {
            id: cancelArea

            objectName: "cancelArea"
            anchors.fill: parent
            hoverEnabled: true
            onEntered: cross.opacity = 1
            onExited: cross.opacity = 0.33
            onClicked: root.clear()
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Effacer la recherche")
            Accessible.onPressAction: root.clear()
        }
    }
}
