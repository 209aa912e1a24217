import QtQuick 2.2
import QtQuick.Controls 1.1
import QtQuick.Controls.Styles 1.1

// Scrolling list of the search box's suggestions; a click on a row, or Enter
// on the highlighted row, hands that insurer on through selected(row). The
// highlight starts on the first row, follows the mouse and moves with Up and
// Down; Escape asks for the search to be cleared through cancelled().
Item {
    id: root

    property alias model: list.model
    property alias currentIndex: list.currentIndex
    readonly property int barWidth: 6
    readonly property int minimumHandleLength: 24
    // Scene position of the mouse when a row last saw it. A row that comes
    // under a resting mouse (new rows, a scrolled list) is told so too: only a
    // move away from that position is the user pointing.
    property real pointerX: -1
    property real pointerY: -1

    signal selected(variant row)
    signal cancelled()

    // Back to the first row at the top, as after every new search.
    function resetHighlight() {
        list.currentIndex = list.count > 0 ? 0 : -1;
        list.positionViewAtBeginning();
    }

    function moveHighlight(step) {
        if (list.count === 0)
            return;
        list.currentIndex = Math.max(0, Math.min(list.count - 1, list.currentIndex + step));
        list.positionViewAtIndex(list.currentIndex, ListView.Contain);
    }

    function choose(index) {
        var row = list.model.get(index);
        // The row identifier stays inside the store: only these four fields go out.
        root.selected({
                          "name": row.name,
                          "phone": row.phone,
                          "logo": row.logo,
                          "treatment": row.treatment
                      });
    }

    function chooseHighlighted() {
        if (list.currentIndex >= 0 && list.currentIndex < list.count)
            choose(list.currentIndex);
    }

    function pointerEntered(sceneX, sceneY) {
        pointerX = sceneX;
        pointerY = sceneY;
    }

    function pointerMoved(index, sceneX, sceneY) {
        if (sceneX !== pointerX || sceneY !== pointerY)
            list.currentIndex = index;
        pointerEntered(sceneX, sceneY);
    }

    width: 275
    height: 184
    clip: true

    ScrollView {
        objectName: "scrollView"
        anchors.fill: parent

        style: ScrollViewStyle {
            handleOverlap: 1
            minimumHandleLength: root.minimumHandleLength
            transientScrollBars: false
            handle: Item {
                objectName: styleData.horizontal ? "" : "scrollHandle"
                implicitWidth: root.barWidth
                implicitHeight: root.barWidth

                Rectangle {
                    anchors.fill: parent
                    anchors.rightMargin: -1
                    color: "#405c83"

                    Rectangle {
                        width: 2
                        height: 2
                        anchors.centerIn: parent
                        color: "#556e91"
                    }
                }
            }
            scrollBarBackground: Item {
                implicitWidth: root.barWidth
                implicitHeight: root.barWidth
                clip: true

                Rectangle {
                    anchors.fill: parent
                    anchors.rightMargin: -1
                    anchors.topMargin: -2
                    anchors.bottomMargin: -2
                    color: "#8192ac"
                }
            }
            decrementControl: Item {
                width: 0
                height: 0
            }
            incrementControl: Item {
                width: 0
                height: 0
            }
        }

        ListView {
            id: list

            objectName: "list"
            anchors.fill: parent
            // A Tab stop only while there is something to choose.
            activeFocusOnTab: count > 0
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Suggestions")
            Keys.onUpPressed: root.moveHighlight(-1)
            Keys.onDownPressed: root.moveHighlight(1)
            Keys.onReturnPressed: root.chooseHighlighted()
            Keys.onEnterPressed: root.chooseHighlighted()
            Keys.onEscapePressed: root.cancelled()
            delegate: MutuelleItem {
                name: model.name
                logo: model.logo
                treatment: model.treatment
                highlighted: ListView.isCurrentItem
                onPointerEntered: root.pointerEntered(sceneX, sceneY)
                onPointerMoved: root.pointerMoved(index, sceneX, sceneY)
                onClicked: root.choose(index)
            }
        }
    }
}
