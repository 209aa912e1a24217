.import QtQuick.LocalStorage 2.0 as Sql
.import "SeedData.js" as Seed
.import VormelPerlane.Store 1.0 as Store

// The local insurer store: opens, creates or upgrades the SQLite store, answers
// the search box's queries and replaces the rows when the vendor's server
// announces a newer data version.

var db;
var initialized = false;
// The seed's data version and the layout version belong to the C++ side too,
// which owns them: taken from it when the store is first opened.
var CURRENT_DATA_VERSION;

var LAYOUT_VERSION;
var REFRESH_PATH = "/m/vormelperlane";

function init(callback) {
    if (initialized) {
        if (callback)
            callback();
        return;
    }
    initialized = true;
    CURRENT_DATA_VERSION = Store.DataRefresh.seedDataVersion;
    LAYOUT_VERSION = Store.DataRefresh.layoutVersion;
    db = Sql.LocalStorage.openDatabaseSync("Mutuelles", "", "Perlane widget storage", 500000);
    if (db.version !== LAYOUT_VERSION) {
        // The new version is recorded only once the rebuilt tables are
        // committed, so that a failed rebuild is tried again at the next run.
        try {
            var schemaBefore;
            db.transaction(function (tx) { schemaBefore = schemaVersion(tx); });
            var seedRows = 0;
            atomically(function (tx) {
                tx.executeSql("DROP TABLE IF EXISTS `Mutuelles`");
                seedRows = createTables(tx);
            });
            checkSeeded(schemaBefore, seedRows);
        } catch (error) {
            console.warn("Insurer store could not be written, it will be built again at the next start: "
                         + error);
            throw error;
        }
        db.changeVersion(db.version, LAYOUT_VERSION);
    }
    updateDB(callback);
}

// Runs `work` in one transaction that is undone as a whole when it raises an
// error. Local storage commits whatever ran before an error, so the work sits
// inside a savepoint that is rolled back before the error is passed on.
function atomically(work) {
    db.transaction(function (tx) {
        tx.executeSql("SAVEPOINT bdd_work");
        try {
            work(tx);
        } catch (error) {
            tx.executeSql("ROLLBACK TO bdd_work");
            tx.executeSql("RELEASE bdd_work");
            throw error;
        }
        tx.executeSql("RELEASE bdd_work");
    });
}

// SQLite's schema version: every table dropped or created changes it.
function schemaVersion(tx) {
    return tx.executeSql("PRAGMA schema_version").rows.item(0).schema_version;
}

// Local storage rolls back a transaction whose commit fails (a full disk)
// without a word, leaving what was there before: nothing, or an older
// layout's rows. What the rebuild wrote is read back before the layout is
// recorded: a new schema and every seed row.
function checkSeeded(schemaBefore, seedRows) {
    db.transaction(function (tx) {
        var count = tx.executeSql("SELECT COUNT(*) AS `rows` FROM `Mutuelles`").rows.item(0).rows;
        if (schemaVersion(tx) === schemaBefore || count !== seedRows || count === 0)
            throw new Error("the built-in insurers were not saved");
    });
}

function createTables(tx) {
    tx.executeSql("CREATE TABLE IF NOT EXISTS `Mutuelles`("
                  + "`id` INTEGER PRIMARY KEY AUTOINCREMENT,"
                  + "`name` TEXT COLLATE NOCASE NOT NULL,"
                  + "`phone` TEXT NOT NULL ON CONFLICT REPLACE DEFAULT \"\","
                  + "`logo` TEXT DEFAULT \"\","
                  + "`treatment` tinyint(1) DEFAULT 0)");
    tx.executeSql("CREATE TABLE IF NOT EXISTS `MutuellesSettings`("
                  + "`id` INTEGER PRIMARY KEY AUTOINCREMENT,"
                  + "`key` TEXT COLLATE NOCASE NOT NULL,"
                  + "`value` TEXT DEFAULT \"\")");
    // The rebuilt rows are the seed's, so the store's data version is the
    // seed's too: a newer version left by the server's rows would keep that
    // list from ever being applied again.
    tx.executeSql("DELETE FROM `MutuellesSettings` WHERE `key` = \"data_version\"");
    tx.executeSql("INSERT INTO `MutuellesSettings` (`key`, `value`) VALUES (\"data_version\", ?)",
                  [CURRENT_DATA_VERSION]);
    return tx.executeSql(Seed.FIRST_INSERT).rowsAffected
            + tx.executeSql(Seed.SECOND_INSERT).rowsAffected;
}

function rowsOf(resultSet) {
    var rows = [];
    for (var i = 0; i < resultSet.rows.length; i++)
        rows.push(resultSet.rows.item(i));
    return rows;
}

function select(filter, callback) {
    if (!db)
        return;
    db.transaction(function (tx) {
        var result;
        if (typeof filter === "string" && filter !== "") {
            result = {
                startsWith: rowsOf(tx.executeSql(
                    "SELECT * FROM `Mutuelles` WHERE `name` LIKE ? ORDER BY name", [filter + "%"])),
                contains: rowsOf(tx.executeSql(
                    "SELECT * FROM `Mutuelles` WHERE `name` LIKE ? AND `name` NOT LIKE ? ORDER BY name",
                    ["%" + filter + "%", filter + "%"]))
            };
        } else {
            result = rowsOf(tx.executeSql("SELECT * FROM `Mutuelles` ORDER BY name"));
        }
        if (callback)
            callback(result);
    });
}

function get(id, callback) {
    if (!db)
        return;
    db.transaction(function (tx) {
        var resultSet = tx.executeSql("SELECT * FROM `Mutuelles` WHERE `id` = ?", [id]);
        if (callback && resultSet.rows.length > 0)
            callback(resultSet.rows.item(0));
    });
}

// Fetches the server's list and, when its data version is newer than the
// store's, replaces the rows: read, checked and written off the window's
// thread by DataRefresh, in one transaction with the statements this module
// has always used.
function updateDB(callback) {
    if (typeof api_base_url === "undefined" || !api_base_url)
        return;
    Store.DataRefresh.fetch(api_base_url + REFRESH_PATH, function (outcome) {
        if (outcome === "notFound")
            console.debug("Cannot found the update page. Maybe an update with a new update-URL will be available.");
        if (outcome !== "failed" && callback)
            callback();
    });
}
