import QtQuick 2.2
import QtQuick.LocalStorage 2.0
import QtTest 1.1
import "qrc:/js/Bdd.js" as Bdd

// The search box on a real SQLite store, inside the main scene. The store is
// opened by the scene, then its rows are replaced by a small fixture.
Item {
    id: top

    width: 400
    height: 400

    SignalSpy {
        id: changedSpy
    }

    SignalSpy {
        id: spy
    }

    TestCase {
        id: testCase

        property var scene: null
        property var autocomplete: null
        readonly property var fixture: [
            ["Zeta Prévoyance", "", "nothing.jpg", 1],
            ["Alpha", "01 00 00 00 01", "alpha.png", 1],
            ["ALBATROS", "", "nothing.jpg", 0],
            ["Balance", "02 00 00 00 02", "nothing.jpg", 2],
            ["Cal Alpha", "", "Adrea mutuelles.jpg", 0],
            ["Mutuelle Générale", "", "", 1]
        ]

        name: "Search"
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

        function loadFixture() {
            var db = LocalStorage.openDatabaseSync("Mutuelles", "", "Perlane widget storage",
                                                   500000);
            db.transaction(function (tx) {
                tx.executeSql("DELETE FROM `Mutuelles`");
                for (var i = 0; i < fixture.length; ++i)
                    tx.executeSql("INSERT INTO `Mutuelles` (`name`, `phone`, `logo`, `treatment`)"
                                  + " VALUES (?, ?, ?, ?)", fixture[i]);
            });
        }

        function names() {
            var result = [];
            for (var i = 0; i < autocomplete.model.count; ++i)
                result.push(autocomplete.model.get(i).name);
            return result;
        }

        function typeText(text) {
            for (var i = 0; i < text.length; ++i)
                keyClick(text.charAt(i));
        }

        function init() {
            var component = Qt.createComponent("qrc:/qml/main.qml");
            compare(component.status, Component.Ready, component.errorString());
            scene = createTemporaryObject(component, top);
            verify(scene);
            loadFixture();
            autocomplete = child(scene, "autocomplete");
            watch(changedSpy, autocomplete, "changed");
        }

        function test_focusAfterCompletion() {
            tryVerify(function () { return child(autocomplete, "textSearch").activeFocus; });
            compare(autocomplete.placeholder, "Nom de la mutuelle");
        }

        function test_suggestions_data() {
            return [
                { tag: "begins first, then contains", text: "al",
                  names: ["ALBATROS", "Alpha", "Balance", "Cal Alpha", "Mutuelle Générale"],
                  frame: "medium", height: 288 },
                { tag: "case of A to Z ignored", text: "ZETA", names: ["Zeta Prévoyance"],
                  frame: "medium", height: 288 },
                // The exact "é" first, then the names that hold an "e" once accents go.
                { tag: "accents kept, then folded", text: "é",
                  names: ["Mutuelle Générale", "Zeta Prévoyance", "Balance"],
                  frame: "medium", height: 288, pasted: true },
                { tag: "accented capital, folded only", text: "É",
                  names: ["Balance", "Mutuelle Générale", "Zeta Prévoyance"],
                  frame: "medium", height: 288, pasted: true },
                { tag: "blanks only", text: " ",
                  names: ["Cal Alpha", "Mutuelle Générale", "Zeta Prévoyance"],
                  frame: "medium", height: 288 },
                { tag: "no match", text: "xyz", names: [], frame: "tiny", height: 214 }
            ];
        }

        function test_suggestions(data) {
            var textSearch = child(autocomplete, "textSearch");
            // Key events carry ASCII only: other texts are put in as a paste would.
            if (data.pasted)
                textSearch.text = data.text;
            else
                typeText(data.text);
            compare(textSearch.text, data.text);
            compare(names(), data.names);
            compare(changedSpy.count, data.text.length, "one change per keystroke");
            verify(autocomplete.active);
            compare(autocomplete.hasResults, data.names.length > 0);
            compare(child(scene, "container").state, data.frame);
            compare(scene.height, data.height);

            var cardLink = child(scene, "cardLink");
            compare(cardLink.enabled, data.names.length === 0);
            tryCompare(cardLink, "opacity", data.names.length === 0 ? 1 : 0, 2000);
            tryCompare(child(scene, "statusBar"), "opacity", data.names.length === 0 ? 1 : 0,
                       2000);
            tryCompare(child(scene, "results"), "opacity", data.names.length === 0 ? 0 : 1,
                       2000);
        }

        function test_rowsKeepTheirFields() {
            typeText("alp");
            compare(names(), ["Alpha", "Cal Alpha"]);
            var row = autocomplete.model.get(1);
            compare(row.phone, "");
            compare(row.logo, "Adrea mutuelles.jpg");
            compare(row.treatment, 0);
            verify(row.id > 0);
        }

        function test_chooseAndEdit() {
            watch(spy, scene, "mutuelleOpened");
            typeText("al");
            var results = child(scene, "results");
            tryCompare(child(scene, "container"), "height", 288, 2000);
            mouseClick(results, 100, 38 + 10);
            compare(scene.state, "open");
            compare(spy.count, 1);
            var detail = child(scene, "detail");
            compare(detail.model.name, "Alpha");
            compare(detail.model.phone, "01 00 00 00 01");
            compare(detail.model.id, undefined);
            compare(child(detail, "nameText").text, "Alpha");
            tryCompare(child(scene, "listContainer").anchors, "leftMargin", -275, 2000);

            keyClick(Qt.Key_Backspace);
            compare(scene.state, "close");
            compare(names(), ["ALBATROS", "Alpha", "Balance", "Cal Alpha", "Mutuelle Générale",
                              "Zeta Prévoyance"]);
            tryCompare(child(scene, "listContainer").anchors, "leftMargin", 0, 2000);

            typeText("l");
            waitForRendering(results);
            mouseClick(results, 100, 10);
            compare(detail.model.name, "ALBATROS");
            compare(spy.count, 2);
        }

        function test_emptyingTheText_data() {
            return [
                { tag: "backspace", cancel: false },
                { tag: "cancel cross", cancel: true }
            ];
        }

        function test_emptyingTheText(data) {
            typeText("al");
            compare(scene.height, 288);
            var textSearch = child(autocomplete, "textSearch");
            changedSpy.clear();
            if (data.cancel) {
                mouseClick(child(autocomplete, "cancelArea"), 20, 26);
            } else {
                keyClick(Qt.Key_Backspace);
                keyClick(Qt.Key_Backspace);
            }
            compare(textSearch.text, "");
            compare(autocomplete.model.count, 0);
            compare(changedSpy.count, data.cancel ? 1 : 2);
            verify(textSearch.activeFocus);
            verify(!autocomplete.active);
            compare(child(scene, "container").state, "base");
            compare(scene.height, 288, "the window waits for the frame's animation");
            tryCompare(scene, "height", 100, 3000);
        }

        function test_cancelOnEmptyField() {
            var textSearch = child(autocomplete, "textSearch");
            child(scene, "cardImg").forceActiveFocus();
            verify(!textSearch.activeFocus);
            mouseClick(child(autocomplete, "cancelArea"), 20, 26);
            compare(changedSpy.count, 0);
            verify(textSearch.activeFocus);
        }

        function test_searchButton() {
            typeText("al");
            var before = names();
            changedSpy.clear();
            watch(spy, scene, "mutuelleOpened");
            // Rows take clicks once the growing frame has uncovered them.
            tryCompare(child(scene, "container"), "height", 288, 2000);
            mouseClick(child(scene, "results"), 100, 10);
            compare(scene.state, "open");
            mouseClick(child(autocomplete, "searchMouseArea"), 26, 26);
            compare(changedSpy.count, 1);
            compare(names(), before);
            compare(scene.state, "close");
        }

        function clearText() {
            mouseClick(child(autocomplete, "cancelArea"), 20, 26);
        }

        function firstRowTick() {
            var list = child(scene, "list");
            list.forceLayout();
            return String(child(list.itemAtIndex(0), "tickImg").source);
        }

        // Rows the server sent without a coverage code answer "varies, call",
        // whether they are the first search of the run or come after others.
        function test_rowsWithoutCoverageAnswerVariable() {
            Bdd.init();
            var answer = { result: { data_version: 99, data: [
                { name: "Sans Code" },
                { name: "Non Couverte", treatment: 2 },
                { name: "Code Nul", treatment: null },
                { name: "Code Vide", treatment: "" }
            ] } };
            compare(storeWriter.apply(JSON.stringify(answer)), "applied");
            var searches = [["sans", "maybe"], ["non", "no"], ["nul", "maybe"],
                            ["vide", "maybe"], ["sans", "maybe"]];
            for (var i = 0; i < searches.length; ++i) {
                clearText();
                typeText(searches[i][0]);
                compare(names().length, 1, searches[i][0]);
                verify(firstRowTick().indexOf("/" + searches[i][1] + ".png") >= 0,
                       searches[i][0] + ": " + firstRowTick());
                tryCompare(child(scene, "container"), "height", 288, 2000);
                mouseClick(child(scene, "results"), 100, 10);
                var detail = child(scene, "detail");
                compare(detail.state, searches[i][1], searches[i][0]);
                compare(child(detail, "firstAnswer").text,
                        searches[i][1] === "maybe" ? "Variable" : "Non");
            }
        }

        function list() {
            return child(child(scene, "results"), "list");
        }

        // Types `text` and waits until the grown frame uncovers the rows.
        function typeAndShow(text) {
            typeText(text);
            tryCompare(child(scene, "container"), "height", 288, 2000);
            waitForRendering(child(scene, "results"));
        }

        function test_keyboardChoice_data() {
            return [
                { tag: "Return", key: Qt.Key_Return },
                { tag: "Enter", key: Qt.Key_Enter }
            ];
        }

        function test_keyboardChoice(data) {
            watch(spy, scene, "mutuelleOpened");
            typeAndShow("al");
            compare(list().currentIndex, 0, "the first suggestion is highlighted");
            keyClick(Qt.Key_Down);
            keyClick(Qt.Key_Down);
            compare(list().currentIndex, 2);
            compare(list().currentItem.state, "hovered", "highlighted looks hovered");
            compare(String(child(list().currentItem, "container").color), "#dfdfdf");
            keyClick(data.key);
            compare(scene.state, "open");
            compare(spy.count, 1);
            var detail = child(scene, "detail");
            compare(detail.model, { name: "Balance", phone: "02 00 00 00 02",
                                    logo: "nothing.jpg", treatment: 2 });
            verify(child(autocomplete, "textSearch").activeFocus);

            // Up or Down bring the list back before they move the highlight.
            keyClick(Qt.Key_Up);
            compare(scene.state, "close");
            compare(list().currentIndex, 2);
        }

        function test_enterWithOneSuggestion() {
            typeAndShow("zet");
            compare(names(), ["Zeta Prévoyance"]);
            keyClick(Qt.Key_Return);
            compare(scene.state, "open");
            compare(child(scene, "detail").model.name, "Zeta Prévoyance");
        }

        function test_escapeClears() {
            typeAndShow("al");
            changedSpy.clear();
            keyClick(Qt.Key_Escape);
            var textSearch = child(autocomplete, "textSearch");
            compare(textSearch.text, "");
            compare(autocomplete.model.count, 0);
            compare(changedSpy.count, 1);
            verify(textSearch.activeFocus);
        }

        function test_highlightStaysWithinTheListAndInView() {
            typeAndShow("a");
            compare(names().length, 6);
            keyClick(Qt.Key_Up);
            compare(list().currentIndex, 0);
            for (var i = 0; i < 7; ++i)
                keyClick(Qt.Key_Down);
            compare(list().currentIndex, 5);
            var row = list().currentItem;
            verify(list().contentY > 0, "the list scrolled");
            verify(row.y >= list().contentY && row.y + row.height <= list().contentY
                   + list().height, "the highlighted row is in view");
        }

        function test_hoverThenDown() {
            typeAndShow("al");
            // Moved as a hand does, by steps: rows that merely appear under a
            // resting mouse take no highlight.
            mouseMove(child(scene, "results"), 100, 38 + 8);
            mouseMove(child(scene, "results"), 100, 38 + 10);
            tryCompare(list(), "currentIndex", 1);
            keyClick(Qt.Key_Down);
            compare(list().currentIndex, 2);
            // The mouse rests over the second row: frames drawn since take nothing back.
            waitForRendering(child(scene, "results"));
            wait(50);
            compare(list().currentIndex, 2);
            keyClick(Qt.Key_Return);
            compare(child(scene, "detail").model.name, "Balance");
        }

        function test_tabThenKeysOnTheList() {
            typeAndShow("al");
            var textSearch = child(autocomplete, "textSearch");
            verify(textSearch.activeFocus);
            keyClick(Qt.Key_Tab);
            verify(list().activeFocus, "Tab goes from the field to the list");
            keyClick(Qt.Key_Down);
            compare(list().currentIndex, 1);
            keyClick(Qt.Key_Return);
            compare(child(scene, "detail").model.name, "Alpha");
            keyClick(Qt.Key_Escape);
            compare(textSearch.text, "");
            verify(textSearch.activeFocus);
        }

        function test_scrollBarCanBeDragged() {
            var db = LocalStorage.openDatabaseSync("Mutuelles", "", "Perlane widget storage",
                                                   500000);
            db.transaction(function (tx) {
                for (var i = 0; i < 600; ++i)
                    tx.executeSql("INSERT INTO `Mutuelles` (`name`) VALUES (?)",
                                  ["Zz mutuelle " + (1000 + i)]);
            });
            typeAndShow("zz");
            compare(names().length, 600);
            var results = child(scene, "results");
            var handle = child(results, "scrollHandle");
            verify(handle.width >= 6, "bar width " + handle.width);
            verify(handle.height >= 24, "handle length " + handle.height);
            var x = results.width - handle.width / 2;
            mousePress(results, x, handle.height / 2);
            mouseMove(results, x, handle.height / 2 + 60);
            mouseRelease(results, x, handle.height / 2 + 60);
            verify(list().contentY > 1000, "dragged to " + list().contentY);
        }

        function test_accessibleNames() {
            typeAndShow("alp");
            compare(child(autocomplete, "textSearch").Accessible.name, "Nom de la mutuelle");
            compare(list().currentItem.Accessible.name, "Alpha, Pris en charge par la mutuelle");
            keyClick(Qt.Key_Down);
            compare(list().currentItem.Accessible.name, "Cal Alpha, Variable selon contrat");
            keyClick(Qt.Key_Return);
            compare(child(scene, "detail").Accessible.name,
                    "Cal Alpha, Variable selon contrat, Prise en charge des vignettes à 15% :"
                    + " Variable, Appeler");
        }

        function test_cardLinkOpensCard() {
            watch(spy, scene, "openCard");
            typeText("xyz");
            var cardLink = child(scene, "cardLink");
            tryCompare(cardLink, "opacity", 1, 2000);
            mouseClick(cardLink, 137, 31);
            compare(spy.count, 1);
        }
    }
}
