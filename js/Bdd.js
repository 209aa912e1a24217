.import QtQuick.LocalStorage 2.0 as Sql
.import "SeedData.js" as Seed

// The local insurer store: opens, creates or upgrades the SQLite store, answers
// the search box's queries and replaces the rows when the vendor's server
// announces a newer data version.

var db;
var initialized = false;
var CURRENT_DATA_VERSION = 21;

var LAYOUT_VERSION = "2";
var REFRESH_PATH = "/m/vormelperlane";
var HTTP_OK = 200;
var HTTP_NOT_FOUND = 404;
// Rows per INSERT statement of a refresh: 400 bound values, far below SQLite's limit.
var INSERT_BATCH_ROWS = 100;

function init(callback) {
    if (initialized) {
        if (callback)
            callback();
        return;
    }
    initialized = true;
    db = Sql.LocalStorage.openDatabaseSync("Mutuelles", "", "Perlane widget storage", 500000);
    if (db.version !== LAYOUT_VERSION) {
        // The new version is recorded only once the rebuilt tables are
        // committed, so that a failed rebuild is tried again at the next run.
        atomically(function (tx) {
            tx.executeSql("DROP TABLE IF EXISTS `Mutuelles`");
            createTables(tx);
        });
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
    tx.executeSql(Seed.FIRST_INSERT);
    tx.executeSql(Seed.SECOND_INSERT);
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

function localDataVersion() {
    var version = CURRENT_DATA_VERSION;
    db.transaction(function (tx) {
        var resultSet = tx.executeSql(
            "SELECT `value` FROM `MutuellesSettings` WHERE `key` = \"data_version\"");
        if (resultSet.rows.length > 0)
            version = parseInt(resultSet.rows.item(0).value);
    });
    return version;
}

// Coverage stored for an element that gives none: "Variable selon contrat",
// the safe answer at a counter (call the insurer).
var UNKNOWN_TREATMENT = 0;

function hasValue(value) {
    return value !== null && value !== undefined;
}

// Inserts rows in their order with one statement: one statement per row costs
// most of the refresh time on a long list.
function insertRows(tx, rows) {
    var tuples = [];
    var parameters = [];
    for (var i = 0; i < rows.length; i++) {
        var row = rows[i];
        if (!hasValue(row.name))
            throw new Error("an insurer of the answer has no name");
        var treatment = hasValue(row.treatment) && row.treatment !== "" ? row.treatment
                                                                        : UNKNOWN_TREATMENT;
        // Local storage binds an empty text as NULL; the name is known to be
        // present here, so a NULL can only be an empty name.
        tuples.push("(IFNULL(?, ''), ?, ?, ?)");
        parameters.push(row.name, row.phone, row.logo, treatment);
    }
    tx.executeSql("INSERT INTO `Mutuelles` (`name`, `phone`, `logo`, `treatment`) VALUES "
                  + tuples.join(", "), parameters);
}

function replaceRows(dataVersion, data) {
    atomically(function (tx) {
        // Checked inside the transaction, so that a list that is not an array
        // rolls the deletion back instead of emptying the table.
        if (!Array.isArray(data))
            throw new Error("the answer's data is not a list");
        // An empty list is a broken answer, not a vendor without insurers:
        // applying it would leave the counter without any result.
        if (data.length === 0)
            throw new Error("the answer's list is empty");
        tx.executeSql("DELETE FROM `Mutuelles`");
        for (var first = 0; first < data.length; first += INSERT_BATCH_ROWS)
            insertRows(tx, data.slice(first, first + INSERT_BATCH_ROWS));
        tx.executeSql("UPDATE `MutuellesSettings` SET `value` = ? WHERE `key` = \"data_version\"",
                      [dataVersion]);
    });
}

function handleRefreshAnswer(request, localVersion, callback) {
    if (request.status === HTTP_OK) {
        try {
            var result = JSON.parse(request.responseText).result;
            if (result.data_version > localVersion)
                replaceRows(result.data_version, result.data);
        } catch (error) {
            console.warn("Data refresh failed, the stored insurers are kept: " + error);
            return;
        }
        if (callback)
            callback();
    } else if (request.status === HTTP_NOT_FOUND) {
        console.debug("Cannot found the update page. Maybe an update with a new update-URL will be available.");
        if (callback)
            callback();
    }
}

function updateDB(callback) {
    var localVersion = localDataVersion();
    if (typeof api_base_url === "undefined" || !api_base_url)
        return;
    var request = new XMLHttpRequest();
    request.onreadystatechange = function () {
        if (request.readyState === XMLHttpRequest.DONE)
            handleRefreshAnswer(request, localVersion, callback);
    };
    request.open("GET", api_base_url + REFRESH_PATH);
    request.send();
}
