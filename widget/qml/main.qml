import QtQuick 2.2
import QtQuick.Controls 1.1
import QtQuick.Controls.Styles 1.1

// The widget's scene: frame, search box, results list or detail panel, and
// the signals the shell listens to. The view sizes the window to this item.
Rectangle {
    id: root

    // Frame state seen at the last change, so that heights compare state to state.
    property string previousState: "base"
    property int pendingHeight: 0
    readonly property int shrinkDelay: 800
    readonly property int slideDuration: 600
    readonly property int fadeDuration: 500
    readonly property int headerIconSize: 16
    readonly property int headerIconSpacing: 5

    signal hide()
    signal close()
    signal openAbout()
    signal openCard()
    signal enableDragging()
    signal autorun(bool autorun)
    signal mutuelleOpened()

    function setAutorun(autorun) {
        container.launchOnStart = autorun;
    }

    // Grows the window at once; shrinks it only after the frame's own
    // animation has run, and then only to the latest requested height.
    function followFrameState(newState) {
        var previousHeight = container.getHeightForState(previousState);
        var targetHeight = container.getHeightForState(newState);
        timer.stop();
        if (previousHeight <= targetHeight) {
            root.height = targetHeight;
        } else {
            pendingHeight = targetHeight;
            timer.start();
        }
        previousState = newState;
    }

    width: 275
    height: 100
    color: "#00000000"

    onStateChanged: {
        if (state === "open")
            root.mutuelleOpened();
    }

    Timer {
        id: timer

        interval: root.shrinkDelay
        repeat: false
        onTriggered: root.height = root.pendingHeight
    }

    Container {
        id: container

        function getHeightForState(state) {
            switch (state) {
            case "tiny":
                return 214;
            case "medium":
                return 288;
            default:
                return 100;
            }
        }

        objectName: "container"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: qsTr("Perlane")
        internalState: autocomplete.hasResults ? "medium" : autocomplete.active ? "tiny" : "base"
        onInternalStateChanged: root.followFrameState(internalState)
        onLaunchOnStartChanged: root.autorun(launchOnStart)
        onEnableDragging: root.enableDragging()
        onAbout: root.openAbout()
        onClose: root.close()

        header: Item {
            anchors.fill: parent

            Image {
                id: cardImg

                objectName: "cardImg"
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: closeImg.left
                anchors.rightMargin: root.headerIconSpacing
                fillMode: Image.PreserveAspectFit
                opacity: 1
                source: "../images/card.png"

                MouseArea {
                    anchors.fill: parent
                    hoverEnabled: true
                    onEntered: cardImg.opacity = 0.6
                    onExited: cardImg.opacity = 1
                    onClicked: root.openCard()
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTr("Visualiser une carte de mutuelle")
                    Accessible.onPressAction: root.openCard()
                }
            }

            Button {
                id: closeImg

                objectName: "closeImg"
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                // The mouse area above does the work: no keyboard stop of its own.
                activeFocusOnTab: false
                Accessible.ignored: true
                style: ButtonStyle {
                    background: Item {
                        implicitWidth: root.headerIconSize
                        implicitHeight: root.headerIconSize

                        Image {
                            anchors.centerIn: parent
                            fillMode: Image.PreserveAspectFit
                            opacity: control.pressed ? 0.5 : control.hovered ? 0.66 : 1
                            source: "../images/cross.png"
                        }
                    }
                }
            }

            // Lies above the cross: a left click hides the widget, a right
            // click or a press and hold opens the context menu.
            MouseArea {
                objectName: "closeArea"
                width: root.headerIconSize
                height: root.headerIconSize
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                z: 1000
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: {
                    if (mouse.button === Qt.RightButton)
                        container.openContextMenu();
                    else
                        root.hide();
                }
                onPressAndHold: container.openContextMenu()
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Masquer")
                Accessible.onPressAction: root.hide()
            }
        }

        Autocomplete {
            id: autocomplete

            objectName: "autocomplete"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            placeholder: qsTr("Nom de la mutuelle")
            onChanged: {
                root.state = "close";
                results.resetHighlight();
            }
            // With the detail panel in view, Up or Down first bring the list back.
            onNavigate: {
                if (root.state === "open")
                    root.state = "close";
                else
                    results.moveHighlight(step);
            }
            onAccepted: results.chooseHighlighted()
        }

        Item {
            id: listContainer

            objectName: "listContainer"
            width: 275
            anchors.top: autocomplete.bottom
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.leftMargin: 0

            MutuelleResults {
                id: results

                objectName: "results"
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                opacity: autocomplete.hasResults ? 1 : 0
                model: autocomplete.model
                onSelected: {
                    detail.model = row;
                    root.state = "open";
                }
                onCancelled: autocomplete.clear()

                Behavior on opacity {
                    NumberAnimation { duration: root.fadeDuration; easing.type: Easing.InOutQuad }
                }
            }

            StatusRow {
                id: statusBar

                objectName: "statusBar"
                anchors.top: parent.top
                opacity: cardLink.enabled ? 1 : 0

                Behavior on opacity {
                    NumberAnimation { duration: root.fadeDuration; easing.type: Easing.InOutQuad }
                }
            }

            CardLink {
                id: cardLink

                objectName: "cardLink"
                anchors.top: statusBar.bottom
                enabled: autocomplete.active && !autocomplete.hasResults
                opacity: enabled ? 1 : 0
                onClicked: root.openCard()

                Behavior on opacity {
                    NumberAnimation { duration: root.fadeDuration; easing.type: Easing.InOutQuad }
                }
            }
        }

        Item {
            id: detailContainer

            objectName: "detailContainer"
            width: 275
            anchors.top: autocomplete.bottom
            anchors.bottom: parent.bottom
            anchors.left: listContainer.right

            Detail {
                id: detail

                objectName: "detail"
            }
        }
    }

    states: [
        State {
            name: "close"
            PropertyChanges { target: listContainer; anchors.leftMargin: 0 }
        },
        State {
            name: "open"
            PropertyChanges { target: listContainer; anchors.leftMargin: -root.width }
        }
    ]

    transitions: Transition {
        PropertyAnimation {
            property: "anchors.leftMargin"
            duration: root.slideDuration
            easing.type: Easing.InOutQuad
        }
    }
}
