import QtQml 2.2
import QtQuick.LocalStorage 2.0
import VormelPerlane.Store 1.0
import "qrc:/js/Bdd.js" as Bdd

// Drives the real store module from C++ tests and lets them look into the store.
QtObject {
    property int callbacks: 0
    // The outcome of the module's refresh once it has ended, whatever it was.
    property string refreshOutcome: ""
    // The outcomes of the refreshes asked for by fetch(), in the order they came.
    property var fetchOutcomes: []

    Component.onCompleted: DataRefresh.finished.connect(function (outcome) {
        refreshOutcome = outcome;
    })

    function init() {
        Bdd.init(function () { callbacks++; });
    }

    function fetch(url) {
        DataRefresh.fetch(url, function (outcome) {
            fetchOutcomes = fetchOutcomes.concat([outcome]);
        });
    }

    // What the store module and the refresh share, as the module sees it.
    function moduleTerms() {
        return { seedDataVersion: Bdd.CURRENT_DATA_VERSION, layoutVersion: Bdd.LAYOUT_VERSION,
                 applyFromScripts: typeof DataRefresh.apply === "function" };
    }

    function select(filter) {
        var answer = null;
        Bdd.select(filter, function (result) { answer = result; });
        return answer;
    }

    function get(id) {
        var answer = null;
        Bdd.get(id, function (row) { answer = row; });
        return answer;
    }

    function store() {
        return LocalStorage.openDatabaseSync("Mutuelles", "", "Perlane widget storage", 500000);
    }

    function execute(statement, parameters) {
        var rows = [];
        store().transaction(function (tx) {
            var resultSet = tx.executeSql(statement, parameters || []);
            for (var i = 0; i < resultSet.rows.length; i++)
                rows.push(resultSet.rows.item(i));
        });
        return rows;
    }

    function prepareOldLayout(version) {
        var db = store();
        db.changeVersion(db.version, version, function (tx) {
            tx.executeSql("CREATE TABLE `MutuellesSettings`(`id` INTEGER PRIMARY KEY AUTOINCREMENT,"
                          + "`key` TEXT COLLATE NOCASE NOT NULL,`value` TEXT DEFAULT \"\")");
            tx.executeSql("INSERT INTO `MutuellesSettings` (`key`, `value`) VALUES ('data_version', '17')");
            tx.executeSql("INSERT INTO `MutuellesSettings` (`key`, `value`) VALUES ('colour', 'blue')");
            tx.executeSql("CREATE TABLE `Mutuelles`(`id` INTEGER PRIMARY KEY, `name` TEXT)");
            tx.executeSql("INSERT INTO `Mutuelles` (`name`) VALUES ('Ancienne mutuelle')");
        });
    }

    function setVersion(version) {
        var db = store();
        db.changeVersion(db.version, version);
    }

    function version() {
        return store().version;
    }
}
