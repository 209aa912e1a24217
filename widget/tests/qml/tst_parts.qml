import QtQuick 2.2
import QtTest 1.1

// Status row, detail panel, results rows and card link on their own.
Item {
    id: top

    width: 400
    height: 400

    Component {
        id: hostComponent

        // A click catcher beneath a card link, to see where clicks go.
        Item {
            property alias link: loader.item
            property alias beneathClicks: beneath.clicks

            width: 275
            height: 62

            MouseArea {
                id: beneath

                property int clicks: 0

                anchors.fill: parent
                onClicked: clicks++
            }

            Loader {
                id: loader

                source: "qrc:/qml/CardLink.qml"
            }
        }
    }

    Component {
        id: listModelComponent

        ListModel {}
    }

    SignalSpy {
        id: spy
    }

    TestCase {
        name: "Parts"
        when: windowShown

        function create(url, properties) {
            var component = Qt.createComponent(url);
            compare(component.status, Component.Ready, component.errorString());
            var object = createTemporaryObject(component, top, properties || {});
            verify(object, "could not create " + url);
            return object;
        }

        function watch(target, signalName) {
            spy.target = null;
            spy.signalName = signalName;
            spy.target = target;
            spy.clear();
        }

        function child(parent, name) {
            var found = findChild(parent, name);
            verify(found, "no child " + name);
            return found;
        }

        function test_statusRow_data() {
            return [
                { tag: "default", state: "", color: "#c5c5c5", picture: "no-white.png",
                  text: "Aucune information trouvée" },
                { tag: "yes", state: "yes", color: "#68c266", picture: "yes-white.png",
                  text: "Pris en charge par la mutuelle" },
                { tag: "no", state: "no", color: "#e2270e", picture: "no-white.png",
                  text: "Non pris en charge" },
                { tag: "maybe keeps the white cross", state: "maybe", color: "#66c2b7",
                  picture: "no-white.png", text: "Variable selon contrat" }
            ];
        }

        function test_statusRow(data) {
            var row = create("qrc:/qml/StatusRow.qml");
            row.state = data.state;
            compare(String(row.color), data.color);
            compare(String(child(row, "tickImg").source), "qrc:/images/" + data.picture);
            compare(child(row, "nameText").text, data.text);
            compare(row.height, 52);
        }

        function test_detail_data() {
            var base = { name: "MUTUELLE TEST", phone: "01 02 03 04 05", logo: "test.jpg" };
            function withTreatment(t) {
                return { name: base.name, phone: base.phone, logo: base.logo, treatment: t };
            }
            return [
                { tag: "treatment 0", model: withTreatment(0), state: "maybe", status: "maybe",
                  banner: "Variable selon contrat", first: "Variable",
                  tick: "maybe2.png", second: "Appeler", name: base.name },
                { tag: "treatment 1", model: withTreatment(1), state: "", status: "yes",
                  banner: "Pris en charge par la mutuelle", first: "Oui", tick: "yes.png",
                  second: "", name: base.name },
                { tag: "treatment 2", model: withTreatment(2), state: "no", status: "no",
                  banner: "Non pris en charge", first: "Non", tick: "no.png", second: "",
                  name: base.name },
                { tag: "treatment 7", model: withTreatment(7), state: "no", status: "no",
                  banner: "Non pris en charge", first: "Non", tick: "no.png", second: "",
                  name: base.name },
                { tag: "empty name", model: { name: "", phone: "", logo: "", treatment: 2 },
                  state: "", status: "", banner: "Aucune information trouvée", first: "Oui",
                  tick: "yes.png", second: "", name: "Mutuelle inconnue" },
                { tag: "no model", model: null, state: "", status: "",
                  banner: "Aucune information trouvée", first: "Oui", tick: "yes.png",
                  second: "", name: "Mutuelle inconnue" }
            ];
        }

        function test_detail(data) {
            var detail = create("qrc:/qml/Detail.qml");
            detail.model = data.model;
            compare(detail.state, data.state);
            var status = child(detail, "status");
            compare(status.state, data.status);
            compare(child(status, "nameText").text, data.banner);
            compare(child(detail, "nameText").text, data.name);
            compare(child(detail, "firstAnswer").text, data.first);
            compare(String(child(detail, "tickImg").source), "qrc:/images/" + data.tick);
            compare(child(detail, "secondAnswer").text, data.second);
        }

        function test_detailPhone() {
            var detail = create("qrc:/qml/Detail.qml");
            var nameText = child(detail, "nameText");
            var telText = child(detail, "telText");
            detail.model = { name: "MUTUELLE TEST", phone: "01 02 03 04 05", logo: "a.jpg",
                             treatment: 1 };
            compare(telText.text, "01 02 03 04 05");
            var nameY = nameText.y;
            detail.model = { name: "MUTUELLE TEST", phone: "", logo: "a.jpg", treatment: 1 };
            compare(telText.text, "");
            compare(nameText.y, nameY);
            compare(nameText.text, "MUTUELLE TEST");
        }

        function test_detailLogo_data() {
            return [
                { tag: "named logo", logo: "Adrea mutuelles.jpg", id: "Adrea mutuelles.jpg" },
                { tag: "empty logo", logo: "", id: "nothing.png" },
                { tag: "null logo", logo: null, id: "nothing.png" },
                { tag: "nothing.jpg unchanged", logo: "nothing.jpg", id: "nothing.jpg" }
            ];
        }

        function test_detailLogo(data) {
            logoRequests.clear();
            var detail = create("qrc:/qml/Detail.qml");
            detail.model = { name: "M", phone: "", logo: data.logo, treatment: 1 };
            var logo = child(detail, "logoImg");
            compare(String(logo.source), "image://logos/" + data.id);
            compare(logo.sourceSize.width, 66);
            compare(logo.sourceSize.height, 66);
            tryVerify(function () { return logoRequests.ids().indexOf(data.id) !== -1; }, 3000,
                      "provider asked for " + data.id + ", got " + logoRequests.ids());
        }

        function test_detailLongName() {
            var detail = create("qrc:/qml/Detail.qml");
            var longName = new Array(40).join("MUTUELLE ");
            detail.model = { name: longName, phone: "", logo: "", treatment: 1 };
            var nameText = child(detail, "nameText");
            verify(nameText.truncated);
            compare(nameText.lineCount, 3);
        }

        function test_itemIcon_data() {
            return [
                { tag: "treatment 0", treatment: 0, picture: "maybe.png" },
                { tag: "treatment 1", treatment: 1, picture: "yes.png" },
                { tag: "treatment 2", treatment: 2, picture: "no.png" },
                { tag: "treatment 7", treatment: 7, picture: "no.png" }
            ];
        }

        function test_itemIcon(data) {
            var item = create("qrc:/qml/MutuelleItem.qml",
                              { name: "M", logo: "m.jpg", treatment: data.treatment });
            compare(String(child(item, "tickImg").source), "qrc:/images/" + data.picture);
        }

        function test_itemHoverAndLogo() {
            logoRequests.clear();
            var item = create("qrc:/qml/MutuelleItem.qml",
                              { name: "Mutuelle au nom beaucoup trop long pour une seule ligne",
                                logo: "Adrea mutuelles.jpg", treatment: 1 });
            var container = child(item, "container");
            var border = child(item, "borderImg");
            compare(String(container.color), "#f0f0f0");
            verify(child(item, "nameText").truncated);
            compare(child(item, "nameText").lineCount, 1);

            var logo = child(item, "logoImg");
            compare(logo.cache, false);
            compare(logo.sourceSize.width, 28);
            compare(logo.sourceSize.height, 26);
            tryVerify(function () {
                return logoRequests.ids().indexOf("Adrea mutuelles.jpg") !== -1;
            }, 3000);
            // Asked once, at its final size: a request made while the row is
            // still being laid out would race the logo's download.
            waitForRendering(item);
            compare(logoRequests.ids().filter(function (id) {
                return id === "Adrea mutuelles.jpg";
            }).length, 1);

            mouseMove(item, 100, 10);
            tryCompare(item, "state", "hovered");
            compare(String(container.color), "#dfdfdf");
            compare(String(border.source), "qrc:/images/border_small.hovered.png");
            mouseMove(top, 390, 390);
            tryCompare(item, "state", "base");
            compare(String(container.color), "#f0f0f0");
            compare(String(border.source), "qrc:/images/border_small.png");

            watch(item, "clicked");
            mouseClick(item, 100, 10);
            compare(spy.count, 1);
        }

        function test_resultsSelected() {
            var model = createTemporaryObject(listModelComponent, top);
            model.append([
                { id: 11, name: "ALPHA", phone: "01", logo: "alpha.jpg", treatment: 0 },
                { id: 12, name: "BETA", phone: "02", logo: "", treatment: 2 }
            ]);
            var results = create("qrc:/qml/MutuelleResults.qml", { model: model });
            watch(results, "selected");
            waitForRendering(results);
            mouseClick(results, 100, 38 + 10);
            compare(spy.count, 1);
            var row = spy.signalArguments[0][0];
            compare(Object.keys(row).sort(), ["logo", "name", "phone", "treatment"]);
            compare(row.name, "BETA");
            compare(row.phone, "02");
            compare(row.logo, "");
            compare(row.treatment, 2);
        }

        function test_cardLinkClicks_data() {
            return [
                { tag: "enabled", enabled: true, linkClicks: 1, beneathClicks: 0 },
                { tag: "disabled", enabled: false, linkClicks: 0, beneathClicks: 1 }
            ];
        }

        function test_cardLinkClicks(data) {
            var host = createTemporaryObject(hostComponent, top);
            tryVerify(function () { return host.link !== null; });
            host.link.enabled = data.enabled;
            watch(host.link, "clicked");
            mouseClick(host, 137, 31);
            compare(spy.count, data.linkClicks);
            compare(host.beneathClicks, data.beneathClicks);
        }
    }
}
