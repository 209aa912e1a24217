import QtQuick 2.2
import QtQuick.Controls 1.1
import QtQuick.Controls.Styles 1.1

// Scrolling list of the search box's suggestions; a click on a row hands that
// insurer on through selected(row).
Item {
    id: root

    property alias model: list.model
    readonly property int barWidth: 4

    signal selected(variant row)

    width: 275
    height: 184
    clip: true

    ScrollView {
        objectName: "scrollView"
        anchors.fill: parent

        style: ScrollViewStyle {
            handleOverlap: 1
            minimumHandleLength: 0
            transientScrollBars: false
            handle: Item {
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
            delegate: MutuelleItem {
                name: model.name
                logo: model.logo
                treatment: model.treatment
                // The row identifier stays inside the store: only these four fields go out.
                onClicked: root.selected({
                                             "name": model.name,
                                             "phone": model.phone,
                                             "logo": model.logo,
                                             "treatment": model.treatment
                                         })
            }
        }
    }
}
