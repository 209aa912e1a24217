import QtQuick 2.2
import QtTest 1.1

// The widget frame and the card window's scene.
Item {
    id: top

    width: 800
    height: 700

    SignalSpy {
        id: spy
    }

    SignalSpy {
        id: dragSpy
    }

    TestCase {
        name: "Frames"
        when: windowShown

        function create(url, properties) {
            var component = Qt.createComponent(url);
            compare(component.status, Component.Ready, component.errorString());
            var object = createTemporaryObject(component, top, properties || {});
            verify(object, "could not create " + url);
            return object;
        }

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

        function test_frameHeights_data() {
            return [
                { tag: "base", state: "base", height: 100, content: 53 },
                { tag: "tiny", state: "tiny", height: 214, content: 167 },
                { tag: "medium", state: "medium", height: 288, content: 241 }
            ];
        }

        function test_frameHeights(data) {
            var frame = create("qrc:/qml/Container.qml");
            frame.internalState = "medium";
            tryCompare(frame, "height", 288, 2000);
            frame.internalState = data.state;
            compare(frame.state, data.state);
            tryCompare(frame, "height", data.height, 2000);
            compare(child(frame, "contentItem").height, data.content);
        }

        function test_frameContentClips() {
            var frame = create("qrc:/qml/Container.qml");
            var contentItem = child(frame, "contentItem");
            verify(contentItem.clip);
            compare(contentItem.width, 273);
        }

        function test_contextMenu() {
            if (Qt.platform.os === "windows")
                skip("Menu.popup() blocks on Windows until the menu closes");
            var frame = create("qrc:/qml/Container.qml", { title: "Perlane" });
            var menu = child(frame, "contextMenu");
            var texts = [];
            for (var i = 0; i < menu.items.length; ++i)
                texts.push(menu.items[i].text);
            compare(texts, ["Lancer au démarrage", "A propos", "Quitter"]);
            verify(menu.items[0].checkable);

            // A right click on the title pops the menu up without starting a drag.
            watch(dragSpy, frame, "enableDragging");
            mouseClick(frame, 95, 21, Qt.RightButton);
            tryCompare(menu, "__popupVisible", true);
            compare(dragSpy.count, 0);
            menu.__dismissMenu();
            tryCompare(menu, "__popupVisible", false);

            mousePress(frame, 30, 21, Qt.LeftButton);
            compare(dragSpy.count, 1);
            mouseRelease(frame, 30, 21, Qt.LeftButton);
        }

        function test_launchOnStart() {
            var frame = create("qrc:/qml/Container.qml");
            var item = child(frame, "startMenuItem");
            compare(frame.launchOnStart, false);
            frame.launchOnStart = true;
            compare(item.checked, true);
            item.trigger();
            compare(frame.launchOnStart, false);
            item.trigger();
            compare(frame.launchOnStart, true);
        }

        function test_menuSignals_data() {
            return [
                { tag: "A propos", index: 1, signal: "about" },
                { tag: "Quitter", index: 2, signal: "close" }
            ];
        }

        function test_menuSignals(data) {
            var frame = create("qrc:/qml/Container.qml");
            watch(spy, frame, data.signal);
            child(frame, "contextMenu").items[data.index].trigger();
            compare(spy.count, 1);
        }

        function test_cardScene() {
            var scene = create("qrc:/qml/CardPopup.qml");
            var frame = child(scene, "container");
            compare(frame.width, 677);
            compare(frame.height, 645);
            compare(child(frame, "contentItem").height, 598);
            var flickable = child(scene, "flickable");
            compare(flickable.width, 655);
            compare(flickable.height, 578);
            var card1 = child(scene, "card1");
            var card2 = child(scene, "card2");
            compare(card1.width, 655);
            fuzzyCompare(card1.paintedHeight, 655 * 368 / 862, 1);
            compare(card2.y, card1.y + card1.height + 20);
        }

        function test_cardSceneClose() {
            var scene = create("qrc:/qml/CardPopup.qml");
            var cross = child(scene, "closeImg");
            watch(spy, scene, "closeCard");
            mouseMove(cross, 8, 8);
            tryCompare(cross, "opacity", 0.66);
            mouseMove(scene, 300, 300);
            tryCompare(cross, "opacity", 1);
            mouseClick(cross, 8, 8, Qt.RightButton);
            compare(spy.count, 0);
            mouseClick(cross, 8, 8);
            compare(spy.count, 1);
        }

        function test_cardSceneHeader() {
            var scene = create("qrc:/qml/CardPopup.qml");
            watch(dragSpy, scene, "enableDragging");
            watch(spy, scene, "closeCard");
            mouseClick(scene, 200, 21, Qt.RightButton);
            compare(dragSpy.count, 0);
            compare(spy.count, 0);
            mousePress(scene, 200, 21);
            compare(dragSpy.count, 1);
            mouseRelease(scene, 200, 21);
        }

        function test_cardSceneDoesNotMove() {
            var scene = create("qrc:/qml/CardPopup.qml");
            var flickable = child(scene, "flickable");
            mouseDrag(scene, 300, 300, -150, -200);
            wait(100);
            compare(flickable.contentX, 0);
            compare(flickable.contentY, 0);
            verify(!flickable.moving);
        }
    }
}
