// The publish workflow, the report aggregates and the log-in limiter on a
// real SQLite database in a temporary folder (the integration tests run the
// same paths against PostgreSQL through the real server).
#include "accounts/LoginLimiter.h"
#include "http/HttpError.h"
#include "http/WorkerPool.h"
#include "publish/Workflow.h"
#include "reports/ReportStore.h"
#include "store/Connection.h"
#include "store/Schema.h"
#include "store/StoreWorkers.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>

namespace {

// Drives publishing, usage reports and worker threads against a SQLite file made for one test and
// deleted after it, then checks the log-in limiter without a database, on times handed in as
// arguments. The fixture migrates the schema before each body runs, so version numbers and row
// counts can be asserted as exact figures. Free helpers turn a refusal into its HTTP status,
// approve with a revision read at that moment, and build reports and fixed instants. Inside a test
// the steps depend on each other: an approval needs a review asked after the last edit, and later
// figures include earlier writes.
class Storage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the folder's final name over the six X's, so this has to be a writable
        // array, not a pointer to a literal.
        char pattern[] = "/tmp/perlane-unit-XXXXXX";
        folder_ = mkdtemp(pattern);
        database_ = Database::open(folder_ + "/test.sqlite");
        db_ = database_->connect();
        migrate(*db_);
    }
    void TearDown() override
    {
        // Dropped before the folder goes, so that the SQLite file is not deleted under an open
        // connection.
        db_.reset();
        std::filesystem::remove_all(folder_);
    }
    // For queries that yield a single number, such as a COUNT(*): just column 0 of row 0 is read,
    // and further rows would go unnoticed.
    std::int64_t scalar(const std::string &sql) { return db_->query(sql).at(0).integer(0); }

    std::string folder_;
    // Declared before db_, so the connection is destroyed first even if TearDown did not reset it.
    std::unique_ptr<Database> database_;
    std::unique_ptr<Connection> db_;
};

// The names count as much as the roles: a reviewer who edited the draft may not approve it, so
// remi makes no edits in these tests.
const Workflow::Actor editor{"edith", Role::Editor};
const Workflow::Actor reviewer{"remi", Role::Reviewer};

// Approves the draft as it is now, as a reviewer who has just read it.
Workflow::Published approveNow(Connection &db, const Workflow::Actor &actor, bool confirmDrop)
{
    // The revision is read within the same call, so a refusal seen through this helper has another
    // cause than an outdated revision.
    return Workflow::approve(db, actor, Workflow::status(db).revision, confirmDrop);
}

// Lets a refusal be compared as a plain number: an HttpError gives its own status and a normal
// return gives 200. Another kind of exception is not caught here and fails the test.
int statusOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const HttpError &refusal) {
        return refusal.status();
    }
    return 200;
}

TEST_F(Storage, MigrationsRunOnce)
{
    // SetUp has already migrated once, so this is the second run: it returns 5, and the table
    // holds five records, not ten.
    EXPECT_EQ(migrate(*db_), 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations"), 5);
}

TEST_F(Storage, ReviewThenPublishAsTheNextVersion)
{
    ASSERT_TRUE(Workflow::importSeed(
        *db_, {{"MCF", "", "nothing.jpg", 0}, {"CAMIEG", "", "nothing.jpg", 0}}));
    // A second seed is turned down by its return value, not by an exception, and the first one
    // stays in place: version 21 is still the published one below.
    EXPECT_FALSE(Workflow::importSeed(*db_, {{"Other", "", "nothing.jpg", 0}}));
    EXPECT_EQ(Workflow::status(*db_).state, "clean");
    EXPECT_EQ(Workflow::status(*db_).publishedVersion, 21);

    // Edits address a row by its id, which has to be read from the draft first. Rows keep the
    // order of the import, so index 1 is CAMIEG.
    const auto rows = Workflow::draftRows(*db_);
    Workflow::editRow(*db_, editor, rows[1].id, {"CAMIEG", "01 02 03 04 05", "nothing.jpg", 1});
    EXPECT_EQ(Workflow::status(*db_).state, "work-in-progress");
    // Nothing to approve before a review is asked.
    EXPECT_EQ(statusOf([&] { approveNow(*db_, reviewer, false); }), 409);
    Workflow::requestReview(*db_, editor);
    EXPECT_EQ(Workflow::status(*db_).state, "to-review");
    // Editors cannot approve; a reviewer cannot approve their own edit.
    EXPECT_EQ(statusOf([&] { approveNow(*db_, editor, false); }), 403);
    // Rose has the role to approve, but the row she adds makes her one of the draft's authors.
    const Workflow::Actor otherReviewer{"rose", Role::Reviewer};
    Workflow::addRow(*db_, otherReviewer, {"New", "", "nothing.jpg", 2});
    EXPECT_EQ(Workflow::status(*db_).state, "work-in-progress"); // an edit sends it back
    // Her edit cancelled the pending review. Without asking again, the refusal below would be the
    // 409 of a draft not under review instead of the 403 for approving one's own edit.
    Workflow::requestReview(*db_, editor);
    EXPECT_EQ(statusOf([&] { approveNow(*db_, otherReviewer, false); }), 403);

    // Remi touched no row of this draft, so he may approve it. Two seeded rows and the added one
    // make three, and 21 is followed by 22.
    const auto published = approveNow(*db_, reviewer, false);
    EXPECT_EQ(published.number, 22);
    EXPECT_EQ(published.rowCount, 3u);
    EXPECT_EQ(Workflow::status(*db_).state, "clean");
    EXPECT_EQ(Workflow::versionRows(*db_, 22)[1],
              (InsurerRow{"CAMIEG", "01 02 03 04 05", "nothing.jpg", 1}));
    // Version 21 is kept as it was.
    EXPECT_EQ(Workflow::versionRows(*db_, 21)[1].treatment, 0);
    EXPECT_GE(
        scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'publish' AND account = 'remi'"), 1);
}

TEST_F(Storage, SendBackAndRestore)
{
    Workflow::importSeed(*db_, {{"A", "", "nothing.jpg", 0}});
    Workflow::addRow(*db_, editor, {"B", "", "nothing.jpg", 1});
    Workflow::requestReview(*db_, editor);
    // The reviewer's remark is kept with the draft and comes back through status. The review is
    // over, so the editor has to ask for another before the approval below.
    Workflow::sendBack(*db_, reviewer, "Le téléphone manque.");
    EXPECT_EQ(Workflow::status(*db_).state, "work-in-progress");
    EXPECT_EQ(Workflow::status(*db_).comment, "Le téléphone manque.");
    Workflow::requestReview(*db_, editor);
    EXPECT_EQ(approveNow(*db_, reviewer, false).number, 22);

    // Restoring copies version 21's single row into the draft and publishes nothing: it takes a
    // review and an approval, which then creates version 23.
    Workflow::restore(*db_, editor, 21);
    EXPECT_EQ(Workflow::draftRows(*db_).size(), 1u);
    Workflow::requestReview(*db_, editor);
    // Half the rows go: confirmed. The number is greater, never 21 again.
    EXPECT_EQ(approveNow(*db_, reviewer, true).number, 23);
    EXPECT_EQ(Workflow::versionRows(*db_, 23), Workflow::versionRows(*db_, 21));
    EXPECT_EQ(statusOf([&] { Workflow::restore(*db_, editor, 99); }), 404);
}

TEST_F(Storage, PublishRefusesBrokenListsAndAsksBeforeALargeDrop)
{
    std::vector<InsurerRow> seed;
    // Twenty rows make a tenth equal to two, so the loss of three further down is a large drop.
    for (int i = 0; i < 20; ++i)
        seed.push_back({"Row " + std::to_string(i), "", "nothing.jpg", 0});
    Workflow::importSeed(*db_, seed);
    const auto rows = Workflow::draftRows(*db_);
    // A treatment of 5 is refused when the row is edited, with 400, long before an approval would
    // check the list.
    EXPECT_EQ(statusOf([&] {
                  Workflow::editRow(*db_, editor, rows[0].id, {"Row 0", "", "nothing.jpg", 5});
              }),
              400);
    // A list that a row of its own cannot break still can: all rows gone.
    EXPECT_EQ(Workflow::importTsv(*db_, editor, "Only\t\tnothing.jpg\t1\n"), 1u);
    // The import replaced the twenty rows with its single one, so removing row 0 leaves the draft
    // empty.
    Workflow::removeRow(*db_, editor, Workflow::draftRows(*db_).at(0).id);
    Workflow::requestReview(*db_, editor);
    // 422 means the list itself fails the publish checks; 409 is used for a wrong state or a
    // missing confirmation.
    EXPECT_EQ(statusOf([&] { approveNow(*db_, reviewer, false); }), 422);
    EXPECT_EQ(Workflow::status(*db_).publishedVersion, 21);
    Workflow::restore(*db_, editor, 21);
    EXPECT_EQ(Workflow::status(*db_).state, "clean"); // the published rows again

    const auto restored = Workflow::draftRows(*db_);
    // Three of twenty rows is 15 %, more than a tenth. The first approval is refused for want of a
    // confirmation, and the second passes without a new review request, so the refusal left the
    // review pending.
    for (int i = 0; i < 3; ++i)
        Workflow::removeRow(*db_, editor, restored[static_cast<std::size_t>(i)].id);
    Workflow::requestReview(*db_, editor);
    EXPECT_EQ(statusOf([&] { approveNow(*db_, reviewer, false); }), 409);
    EXPECT_EQ(approveNow(*db_, reviewer, true).rowCount, 17u);
}

TEST_F(Storage, ImportRefusesTheWholeFileOnABadLine)
{
    Workflow::importSeed(*db_, {{"A", "", "nothing.jpg", 0}});
    EXPECT_EQ(
        statusOf([&] { Workflow::importTsv(*db_, editor, "B\t\tnothing.jpg\t1\nC\t\t../x\t1\n"); }),
        400);
    EXPECT_EQ(Workflow::draftRows(*db_).size(), 1u);
    // An accepted import replaces the draft instead of adding to it: A is gone, so index 1 is C.
    EXPECT_EQ(Workflow::importTsv(*db_, editor, "B\t\tnothing.jpg\t1\nC\t\tc.png\t2\n"), 2u);
    EXPECT_EQ(Workflow::draftRows(*db_)[1].row.logo, "c.png");
}

// An empty optional stands for a counter missing from the report; the series below counts it as
// nothing.
UsageReport report(const std::string &uuid, std::optional<std::int64_t> launches,
                   std::optional<std::int64_t> opened, std::optional<std::int64_t> cards)
{
    UsageReport r;
    r.uuid = uuid;
    r.osVersionReadable = "Windows 11";
    r.launchCounter = launches;
    r.mutuelleFileOpenedCounter = opened;
    r.showCardViewCounter = cards;
    return r;
}

// timegm reads the fields as UTC, so the dates do not shift with the machine's time zone. Months
// count from 0 and years from 1900, so day(2, 12) is 2026-12-02 at 12:00 UTC.
std::chrono::system_clock::time_point day(int d, int hour = 9)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = d;
    t.tm_hour = hour;
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

TEST_F(Storage, DailySeriesCountDifferencesAndReinstalls)
{
    const std::string a = "{00000000-0000-4000-8000-00000000000a}";
    const std::string b = "{00000000-0000-4000-8000-00000000000b}";
    ReportStore::storeBatch(*db_, {report(a, 5, 10, std::nullopt), report(b, 1, 0, 0)}, day(1));
    ReportStore::storeBatch(*db_, {report(a, 6, 14, 1)}, day(1, 17)); // same day, same installation
    // a's starts fall from 6 to 2, which marks a reinstall, while b's rise from 1 to 3.
    ReportStore::storeBatch(*db_, {report(a, 2, 1, 0), report(b, 3, 2, 0)},
                            day(2)); // a reinstalled

    const auto first = db_->query("SELECT reports, active_installations, new_installations, "
                                  "reinstalls, starts, insurers_opened, card_views FROM "
                                  "daily_usage WHERE day = '2026-12-01'");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].integer(0), 3); // reports
    EXPECT_EQ(first[0].integer(1), 2); // active
    EXPECT_EQ(first[0].integer(2), 2); // new
    EXPECT_EQ(first[0].integer(3), 0);
    // a brings 5, b brings 1, and a's second report adds 6 - 5 = 1: 7 in all.
    EXPECT_EQ(first[0].integer(4), 5 + 1 + 1); // starts: first totals, then the difference
    // a's 10, b's 0, then 14 - 10 = 4 from a's second report.
    EXPECT_EQ(first[0].integer(5), 10 + 0 + 4);
    EXPECT_EQ(first[0].integer(6), 0 + 0 + 1);

    const auto second = db_->query("SELECT reports, active_installations, new_installations, "
                                   "reinstalls, starts, insurers_opened FROM daily_usage "
                                   "WHERE day = '2026-12-02'");
    EXPECT_EQ(second[0].integer(1), 2);
    EXPECT_EQ(second[0].integer(2), 0);
    EXPECT_EQ(second[0].integer(3), 1);     // a's counters went down
    EXPECT_EQ(second[0].integer(4), 2 + 2); // a counts from zero, b its difference
    EXPECT_EQ(second[0].integer(5), 1 + 2);
    // A reinstall keeps its uuid, so it is counted on the day but adds no installation.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM installations"), 2);
    // The latest counter replaces the stored one even when it is lower, 2 after 6, so that the
    // next difference starts from the reinstalled program's count.
    EXPECT_EQ(scalar("SELECT launch_counter FROM installations WHERE uuid = '" + a + "'"), 2);

    // Raw reports go after the retention period; the series stays.
    EXPECT_EQ(ReportStore::purgeOlderThan(*db_, 1, day(2, 12)), 2); // the 9:00 reports of day 1
    // One day before day 2 at 12:00 is day 1 at 12:00. The two 9:00 reports are older and go; the
    // 17:00 one and the two of day 2 remain.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM reports"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM daily_usage"), 2);
}

// A job that throws, and a failure handler that throws in turn, leave the
// thread serving: the next job runs.
TEST_F(Storage, WorkersOutliveTheFaultsOfTheirJobs)
{
    // One worker each, so the second job can run just on the thread that met the two faults; with
    // several, another thread could hide a dead one.
    StoreWorkers workers(*database_, 1, 10);
    WorkerPool pool("test", 1, 10);
    // Each get() at the end blocks until its value is set on the worker's thread, so the test
    // needs no sleeps.
    std::promise<bool> storeFailed, poolFailed, storeServes, poolServes;
    const auto raise = [](auto &) { throw std::runtime_error("job"); };
    ASSERT_TRUE(workers.post(raise, [&](std::exception_ptr) {
        // Set before the throw, since nothing after it would run and the test would wait forever.
        storeFailed.set_value(true);
        throw std::runtime_error("handler");
    }));
    ASSERT_TRUE(pool.post([] { throw std::runtime_error("job"); },
                          [&](std::exception_ptr) {
                              poolFailed.set_value(true);
                              throw std::runtime_error("handler");
                          }));
    ASSERT_TRUE(workers.post(
        [&](Connection &db) { storeServes.set_value(db.query("SELECT 1").size() == 1); },
        [](std::exception_ptr) {}));
    ASSERT_TRUE(pool.post([&] { poolServes.set_value(true); }, [](std::exception_ptr) {}));
    EXPECT_TRUE(storeFailed.get_future().get());
    EXPECT_TRUE(poolFailed.get_future().get());
    EXPECT_TRUE(storeServes.get_future().get());
    EXPECT_TRUE(poolServes.get_future().get());
}

// The window is fixed at 15 minutes; the tests place their later attempts at 14, 15 and 16 minutes
// around that end.
LoginLimiter::Limits limits(int perName, int perAddress, std::size_t entries)
{
    return LoginLimiter::Limits{perName, perAddress, std::chrono::minutes(15), entries};
}

// Times are passed in, not read from a clock, so a window can end without waiting.
const auto loginStart = LoginLimiter::Clock::time_point{} + std::chrono::hours(1);

// admit returns 0 when the attempt may go on and a positive number when it is refused.
TEST(LoginLimiter, CountsAttemptsBeforeTheCheckUntilTheWindowEnds)
{
    LoginLimiter limiter(limits(5, 300, 1000));
    // Five at once are let through to the password check; the sixth is not.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(limiter.admit("edith", "10.0.0.1", loginStart), 0);
    // Still refused from another address, because this count belongs to the name, and 14 minutes
    // is inside the window.
    EXPECT_GT(limiter.admit("edith", "10.0.0.2", loginStart + std::chrono::minutes(14)), 0);
    EXPECT_EQ(limiter.admit("remi", "10.0.0.1", loginStart), 0); // another name is not blocked
    // At exactly 15 minutes the window is over, so this attempt opens a new one.
    EXPECT_EQ(limiter.admit("edith", "10.0.0.1", loginStart + std::chrono::minutes(15)), 0);
    // Success clears the name's count. Otherwise the attempt just admitted would make the loop's
    // fifth one the sixth, and it would be refused.
    limiter.succeeded("edith", "10.0.0.1");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(limiter.admit("edith", "10.0.0.1", loginStart), 0);
    // An attempt that was never checked is given back.
    limiter.withdraw("edith", "10.0.0.1");
    EXPECT_EQ(limiter.admit("edith", "10.0.0.1", loginStart), 0);
    EXPECT_GT(limiter.admit("edith", "10.0.0.1", loginStart), 0);
}

TEST(LoginLimiter, OneAddressPastItsOwnMuchHigherLimit)
{
    // Each name tries once, far from its limit of 5, so the refusal of the twenty-first attempt
    // can come just from the address's limit of 20.
    LoginLimiter limiter(limits(5, 20, 1000));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(limiter.admit("name" + std::to_string(i), "10.0.0.9", loginStart), 0);
    EXPECT_GT(limiter.admit("fresh", "10.0.0.9", loginStart), 0);
    EXPECT_EQ(limiter.admit("fresh", "10.0.0.8", loginStart), 0);
    // Log-ins that succeed do not use up the address's allowance.
    LoginLimiter team(limits(5, 20, 1000));
    // A hundred log-ins from one address is five times its limit, and each of the seven names logs
    // in 14 or 15 times, past its own limit of 5.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(team.admit("member" + std::to_string(i % 7), "127.0.0.1", loginStart), 0);
        team.succeeded("member" + std::to_string(i % 7), "127.0.0.1");
    }
}

TEST(LoginLimiter, AFullTableRefusesNewcomersAndKeepsEveryLiveCount)
{
    // The address limit is set out of reach, so that refusals come from the table's 100 entries or
    // the limit of 5 per name.
    LoginLimiter limiter(limits(5, 1000000, 100));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(limiter.admit("victim", "10.0.0.1", loginStart), 0);
    int refused = 0;
    for (int i = 0; i < 500; ++i)
        if (limiter.admit("made-up" + std::to_string(i), "10.1.0." + std::to_string(i % 250),
                          loginStart) > 0)
            ++refused;
    // The victim's name holds one of the 100 entries, so 99 invented names fit and 401 are
    // refused.
    EXPECT_EQ(refused, 500 - 99);
    // The victim's four attempts are still counted: one more, then blocked.
    EXPECT_EQ(limiter.admit("victim", "10.0.0.1", loginStart), 0);
    EXPECT_GT(limiter.admit("victim", "10.0.0.1", loginStart), 0);
    // Once their windows end, the entries make room again.
    EXPECT_EQ(limiter.admit("newcomer", "10.2.0.1", loginStart + std::chrono::minutes(16)), 0);
}

} // namespace
