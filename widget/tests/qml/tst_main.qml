import QtQuick 2.2
import QtTest 1.1

// The widget's main scene: window height, slide, signals to the shell.
Item {
    id: top

    width: 400
    height: 400

    SignalSpy {
        id: spy
    }

    SignalSpy {
        id: otherSpy
    }

    TestCase {
        id: testCase

        property var scene: null
        property var heights: []

        function recordHeight() {
            heights.push(scene.height);
        }

        name: "MainScene"
        when: windowShown

        function child(parent, name) {
            var found = findChild(parent, name);
            verify(found, "no child " + name);
            return found;
        }

        function watch(watcher, target, signalName) {
            watcher.target = null;
            watcher.signalName = signalName;
            watcher.target = target;
            watcher.clear();
        }

        function init() {
            var component = Qt.createComponent("qrc:/qml/main.qml");
            compare(component.status, Component.Ready, component.errorString());
            scene = createTemporaryObject(component, top);
            verify(scene);
            heights = [];
            scene.heightChanged.connect(recordHeight);
        }

        function cleanup() {
            scene.heightChanged.disconnect(recordHeight);
            scene = null;
        }

        function frame() {
            return child(scene, "container");
        }

        function test_initialLook() {
            compare(scene.width, 275);
            compare(scene.height, 100);
            compare(scene.state, "");
            compare(scene.previousState, "base");
            compare(frame().state, "base");
            compare(frame().title, "Perlane");
            compare(child(scene, "listContainer").anchors.leftMargin, 0);
            compare(child(scene, "results").opacity, 0);
            compare(child(scene, "statusBar").opacity, 0);
            compare(child(scene, "cardLink").enabled, false);
            compare(child(scene, "cardLink").opacity, 0);
        }

        // Each row starts in "medium" (window 288 high), then changes the frame
        // state to each of `changes` in turn, 300 ms apart.
        function test_heightFollowsFrame_data() {
            return [
                { tag: "medium-base", changes: ["base"], atOnce: 288, settled: 100,
                  history: [100] },
                { tag: "medium-base-medium", changes: ["base", "medium"], atOnce: 288,
                  settled: 288, history: [] },
                { tag: "medium-tiny-base", changes: ["tiny", "base"], atOnce: 288, settled: 100,
                  history: [100] },
                { tag: "medium-base-tiny", changes: ["base", "tiny"], atOnce: 214, settled: 214,
                  history: [214] }
            ];
        }

        function test_heightFollowsFrame(data) {
            frame().internalState = "medium";
            compare(scene.height, 288, "growth is immediate");
            heights = [];

            for (var i = 0; i < data.changes.length; ++i) {
                if (i > 0)
                    wait(300);
                frame().internalState = data.changes[i];
            }
            compare(scene.height, data.atOnce);
            compare(scene.previousState, data.changes[data.changes.length - 1]);

            if (data.settled !== data.atOnce) {
                // The window keeps its height while the frame animates, and
                // only then follows it.
                compare(scene.height, data.atOnce, "shrinking waits for the frame's animation");
                tryCompare(scene, "height", data.settled, 3000);
            }
            // Nothing else is pending: the height stays put.
            wait(1000);
            compare(scene.height, data.settled);
            compare(heights, data.history);
        }

        function test_slide() {
            var list = child(scene, "listContainer");
            var detail = child(scene, "detail");
            var results = child(scene, "results");
            var autocomplete = child(scene, "autocomplete");
            watch(spy, scene, "mutuelleOpened");

            var row = { name: "ALPHA", phone: "01", logo: "alpha.jpg", treatment: 1 };
            results.selected(row);
            compare(detail.model, row);
            compare(scene.state, "open");
            compare(spy.count, 1);
            tryCompare(list.anchors, "leftMargin", -275, 2000);
            compare(detail.mapToItem(scene, 0, 0).x, 1, "in view, inside the frame border");

            // Already open: a second choice shows the row but is not a new opening.
            results.selected({ name: "BETA", phone: "02", logo: "", treatment: 2 });
            compare(detail.model.name, "BETA");
            compare(spy.count, 1);

            autocomplete.changed();
            compare(scene.state, "close");
            tryCompare(list.anchors, "leftMargin", 0, 2000);
            compare(detail.mapToItem(scene, 0, 0).x, 276, "beyond the right edge");

            results.selected(row);
            compare(spy.count, 2);
        }

        function test_setAutorun_data() {
            return [
                { tag: "off to on", initial: false, value: true, emitted: [true] },
                { tag: "off to off", initial: false, value: false, emitted: [] },
                { tag: "on to off", initial: true, value: false, emitted: [false] },
                { tag: "on to on", initial: true, value: true, emitted: [] }
            ];
        }

        function test_setAutorun(data) {
            scene.setAutorun(data.initial);
            watch(spy, scene, "autorun");
            scene.setAutorun(data.value);
            compare(frame().launchOnStart, data.value);
            compare(child(frame(), "startMenuItem").checked, data.value);
            var emitted = [];
            for (var i = 0; i < spy.count; ++i)
                emitted.push(spy.signalArguments[i][0]);
            compare(emitted, data.emitted);
        }

        function test_autorunFromMenu() {
            watch(spy, scene, "autorun");
            child(frame(), "startMenuItem").trigger();
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], true);
        }

        function test_frameSignalsForwarded_data() {
            return [
                { tag: "A propos", index: 1, signal: "openAbout" },
                { tag: "Quitter", index: 2, signal: "close" }
            ];
        }

        function test_frameSignalsForwarded(data) {
            watch(spy, scene, data.signal);
            child(frame(), "contextMenu").items[data.index].trigger();
            compare(spy.count, 1);
        }

        function test_dragFromHeader() {
            watch(spy, scene, "enableDragging");
            mousePress(scene, 30, 21);
            compare(spy.count, 1);
            mouseRelease(scene, 30, 21);
        }

        function test_closeCross_data() {
            return [
                { tag: "left click hides", button: Qt.LeftButton, hold: false, hides: 1,
                  menu: false },
                { tag: "right click opens the menu", button: Qt.RightButton, hold: false,
                  hides: 0, menu: true },
                { tag: "press and hold opens the menu", button: Qt.LeftButton, hold: true,
                  hides: 0, menu: true }
            ];
        }

        function test_closeCross(data) {
            if (data.menu && Qt.platform.os === "windows")
                skip("Menu.popup() blocks on Windows until the menu closes");
            var area = child(scene, "closeArea");
            var menu = child(frame(), "contextMenu");
            watch(spy, scene, "hide");
            watch(otherSpy, scene, "enableDragging");
            if (data.hold) {
                mousePress(area, 8, 8, data.button);
                tryCompare(menu, "__popupVisible", true, 3000);
                mouseRelease(area, 8, 8, data.button);
            } else {
                mouseClick(area, 8, 8, data.button);
            }
            compare(spy.count, data.hides);
            compare(otherSpy.count, 0);
            tryCompare(menu, "__popupVisible", data.menu);
            if (data.menu)
                menu.__dismissMenu();
        }

        function test_cardIcon() {
            var card = child(scene, "cardImg");
            watch(spy, scene, "openCard");
            mouseMove(card, 8, 8);
            tryCompare(card, "opacity", 0.6);
            mouseClick(card, 8, 8);
            compare(spy.count, 1);
            mouseMove(scene, 100, 80);
            tryCompare(card, "opacity", 1);
        }

        function test_rightClickOnCardIconOpensMenu() {
            if (Qt.platform.os === "windows")
                skip("Menu.popup() blocks on Windows until the menu closes");
            var menu = child(frame(), "contextMenu");
            watch(spy, scene, "openCard");
            mouseClick(child(scene, "cardImg"), 8, 8, Qt.RightButton);
            tryCompare(menu, "__popupVisible", true);
            compare(spy.count, 0);
            menu.__dismissMenu();
        }
    }
}
