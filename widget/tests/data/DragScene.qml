import QtQuick 2.2

// A header strip that arms dragging on press, above a body that does not.
Rectangle {
    id: root

    property int bodyMoves: 0

    signal enableDragging

    width: 200
    height: 100
    color: "#002457"

    MouseArea {
        width: parent.width
        height: 40
        onPressed: root.enableDragging()
    }

    MouseArea {
        y: 40
        width: parent.width
        height: 60
        onPositionChanged: root.bodyMoves++
    }
}
