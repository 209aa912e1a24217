// Tables of cases for the rules that decide what reaches a counter: the
// percent-decoding of logo paths, the logo names the widget accepts, the
// search folding, the publish checks and the TSV format; and how text from
// outside is made safe for JSON answers.
#include "http/HttpError.h"
#include "http/PercentDecoding.h"
#include "publish/PublishChecks.h"
#include "publish/TextRules.h"
#include "publish/Tsv.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Feeds tables of inputs to the text, logo, phone, TSV and publish rules and compares each answer
// with the one written beside it. A loop runs through each table and streams the label or the
// input into the assertion, so that a failure names its case. The publish tests build small lists
// with a row helper and look for an issue by its code, row number and blocking flag. The TSV tests
// also run the writer and the reader against each other. No test depends on another's results, so
// they can run in any order.
struct RepairCase
{
    const char *label;
    std::string text;
    std::size_t maxBytes;
    std::string repaired;
};

TEST(OutsideText, BadBytesBecomeReplacementCharactersAndCutsKeepCharactersWhole)
{
    // U+FFFD, the replacement character, takes three bytes in UTF-8; the size limits below count
    // them.
    const std::string mark = "\xEF\xBF\xBD";
    const std::size_t all = std::string::npos;
    // A literal is split after a hex escape because \x swallows all the hex digits that follow: in
    // "\xA9cran" the c would be read as part of the number.
    const RepairCase cases[] = {
        {"valid text",
         "Profil \xC3\xA9"
         "cran",
         all,
         "Profil \xC3\xA9"
         "cran"},
        {"Latin-1 byte",
         "Profil \xE9"
         "cran",
         all, "Profil " + mark + "cran"},
        {"lone continuation",
         "a\x80"
         "b",
         all, "a" + mark + "b"},
        {"truncated sequence", "a\xE2\x82", all, "a" + mark + mark},
        {"overlong slash", "\xC0\xAF", all, mark + mark},
        {"surrogate", "\xED\xA0\x80", all, mark + mark + mark},
        {"cut before a character", "ab\xC3\xA9", 3, "ab"},
        {"cut before a replacement", "ab\xFF", 4, "ab"},
    };
    for (const auto &c : cases) {
        // Each byte that fits no valid character gets its own mark: E2 82, two bytes of a
        // three-byte character, gives two. The limit applies to the result, not the input: "ab"
        // and one bad byte are 3 bytes, but 5 once repaired, so with a limit of 4 the mark is
        // dropped whole.
        const std::string repaired = TextRules::repairedUtf8(c.text, c.maxBytes);
        EXPECT_EQ(repaired, c.repaired) << c.label;
        EXPECT_TRUE(TextRules::isValidUtf8(repaired)) << c.label;
    }
}

TEST(OutsideText, ARefusalQuotingBadBytesIsStillJson)
{
    // make_exception_ptr wraps the error without throwing it, in the form errorResponse takes. FF
    // and FE never occur in UTF-8, so quoting them unchanged would make the JSON body invalid.
    const Response answer = errorResponse(std::make_exception_ptr(HttpError(400, "bad_picture",
                                                                            "profile '\xFF\xFE"
                                                                            "icc': too short")),
                                          "test");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(*answer.body,
              "{\"error\":\"bad_picture\",\"message\":\"profile '\xEF\xBF\xBD\xEF\xBF\xBD"
              "icc': "
              "too short\"}");
}

struct DecodeCase
{
    const char *encoded;
    // Empty when the escape is broken and the path is refused; an empty path is not a refusal and
    // decodes to an empty string.
    std::optional<std::string> decoded;
};

TEST(PercentDecoding, DecodesOnceAndRefusesBrokenEscapes)
{
    // Decoding does not judge the result: ..%2F becomes ../ here, and refusing such a name is left
    // to the logo name rule tested next. A plus sign stays a plus, as this is a path and not form
    // data. The NUL case gives its length, 8, because a plain literal would end at the NUL.
    const DecodeCase cases[] = {
        {"april.png", "april.png"},
        {"Adrea%20mutuelles.jpg", "Adrea mutuelles.jpg"},
        {"%C3%A9quit%C3%A9.png", "\xC3\xA9quit\xC3\xA9.png"},
        {"..%2F..%2Fetc%2Fpasswd", "../../etc/passwd"},
        {"%252F", "%2F"}, // once: a double-encoded slash stays encoded
        {"a+b.png", "a+b.png"},
        {"nul%00.png", std::string("nul\0.png", 8)},
        {"%2f%2F", "//"},
        {"", ""},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"abc%", std::nullopt},
        {"%zz", std::nullopt},
        {"%G0", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodePercentOnce(c.encoded), c.decoded) << c.encoded;
}

TEST(LogoNames, AcceptsWhatTheWidgetAccepts)
{
    // Windows reserves device names such as CON, NUL and COM1 whatever the case or extension, so
    // con.png is refused while console.png and com0.png pass. The pair holds a std::string so that
    // a NUL inside a name reaches the check.
    const std::pair<std::string, bool> cases[] = {
        {"april.png", true},
        {"Adrea mutuelles.jpg", true},
        {"nothing.jpg", true},
        {"\xC3\xA9quit\xC3\xA9.png", true},
        {"console.png", true}, // "con" only as the whole stem
        {"com0.png", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../april.png", false},
        {"a/b.png", false},
        {"a\\b.png", false},
        {"c:april.png", false},
        {"what?.png", false},
        {"star*.png", false},
        {"pipe|.png", false},
        {"quote\".png", false},
        {"less<.png", false},
        {"trailing.", false},
        {"trailing ", false},
        {"CON", false},
        {"con.png", false},
        {"Nul.jpg", false},
        {"aux .png", false},
        {"COM1.png", false},
        {"lpt9", false},
        {std::string("nul\0.png", 8), false},
        {"tab\t.png", false},
        {"\xFF\xFE.png", false}, // not UTF-8
    };
    for (const auto &c : cases)
        EXPECT_EQ(TextRules::isAcceptedLogoName(c.first), c.second) << c.first;
}

// The same table as the page's own (test_page.PageLogicTest): the server
// keeps phones in the form the page's editor shows.
TEST(Phones, KeptInTheFormThePageKeeps)
{
    // Three outcomes: a number in its kept form, an empty string for a blank field, which is
    // allowed, and no value for a refusal. The prefixes +33 and 0033 become the leading 0, so +33
    // 4 78 00 00 17 is kept as 04 78 00 00 17. Short numbers have forms of their own: 3646 stays
    // whole and 118218 is split in two.
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"0140000042", "01 40 00 00 42"},
        {"01.40.00.00.42", "01 40 00 00 42"},
        {"+33 1 40 00 00 42", "01 40 00 00 42"},
        {"+33 (0)1 40 00 00 42", "01 40 00 00 42"},
        {"0033140000042", "01 40 00 00 42"},
        {"+33 4 78 00 00 17", "04 78 00 00 17"},
        {"01\xC2\xA0"
         "40\xE2\x80\xAF"
         "00 00 42",
         "01 40 00 00 42"}, // no-break spaces
        {"08 25 07 60 76", "08 25 07 60 76"},
        {"  ", ""},
        {"", ""},
        {"3646", "3646"},
        {"118218", "118 218"},
        {"01 40 00 00", std::nullopt},
        {"00 40 00 00 42", std::nullopt},
        {"+44 20 7946 0000", std::nullopt},
        {"01 40 00 00 42 poste 3", std::nullopt},
        {"12", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TextRules::formatPhone(c.first), c.second) << c.first;
}

TEST(InvisibleCharacters, FoundAndWrittenOut)
{
    struct Case
    {
        const char *label;
        std::string text;
        // The code point found, or -1 for none. No case has two of them, so this table does not
        // fix which would be reported first.
        long found;
        // The number is written in hex with at least four digits: U+00AD is padded, U+E0001 keeps
        // its five.
        std::string visible;
    };
    const Case cases[] = {
        {"plain", "Mutuelle \xC3\xA9tudiante", -1, "Mutuelle \xC3\xA9tudiante"},
        {"right-to-left override",
         "a\xE2\x80\xAE"
         "b",
         0x202E, "a[U+202E]b"},
        {"left-to-right mark",
         "\xE2\x80\x8E"
         "a",
         0x200E, "[U+200E]a"},
        {"first strong isolate", "a\xE2\x81\xA8", 0x2068, "a[U+2068]"},
        {"zero-width space", "M\xE2\x80\x8BG", 0x200B, "M[U+200B]G"},
        {"zero-width non-joiner", "M\xE2\x80\x8CG", 0x200C, "M[U+200C]G"},
        {"word joiner", "M\xE2\x81\xA0G", 0x2060, "M[U+2060]G"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b",
         0x2028, "a[U+2028]b"},
        {"paragraph separator",
         "a\xE2\x80\xA9"
         "b",
         0x2029, "a[U+2029]b"},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "a",
         0xFEFF, "[U+FEFF]a"},
        {"soft hyphen",
         "Mu\xC2\xAD"
         "tuelle",
         0xAD, "Mu[U+00AD]tuelle"},
        {"Hangul filler", "a\xE3\x85\xA4", 0x3164, "a[U+3164]"},
        {"tag character", "a\xF3\xA0\x80\x81", 0xE0001, "a[U+E0001]"},
        {"no-break space is visible",
         "MGEN\xC2\xA0"
         "2",
         -1,
         "MGEN\xC2\xA0"
         "2"},
        {"combining accent is visible", "e\xCC\x81", -1, "e\xCC\x81"},
    };
    // The two functions have to agree: where nothing is found, the visible form is the text
    // unchanged, as with a no-break space or a combining accent.
    for (const auto &c : cases) {
        EXPECT_EQ(TextRules::invisibleCharacter(c.text), c.found) << c.label;
        EXPECT_EQ(TextRules::visibleForm(c.text), c.visible) << c.label;
    }
    // A name with one is refused before publishing, the message showing it.
    const auto problem = rowProblem({"Ma\xE2\x80\xAE"
                                     "tuelle",
                                     "", "nothing.jpg", 0});
    // An ASSERT, because the lines after it dereference the result.
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->code, "invisible_character");
    EXPECT_NE(problem->message.find("Ma[U+202E]tuelle"), std::string::npos) << problem->message;
}

TEST(Folding, FoldsAsTheWidgetSearches)
{
    // Case, accents, dots, spaces and apostrophes disappear, while % and _ are kept. One letter
    // may become two: the ligature gives oe and the sharp s gives ss, so a folded text can have
    // more letters than its source.
    const std::pair<const char *, const char *> cases[] = {
        {"C.A.M.I.E.G.", "camieg"},
        {"CAMIEG", "camieg"},
        {"c a m i e g", "camieg"},
        {"Mutuelle de l'\xC3\x89quipement", "mutuelledelequipement"},
        {"\xC5\x92uvre", "oeuvre"}, // Œ
        {"Stra\xC3\x9F"
         "e",
         "strasse"}, // ß
        {"100% Sant\xC3\xA9", "100%sante"},
        {"under_score", "under_score"},
        {"\xC3\x80 \xC3\xBF", "ay"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TextRules::fold(c.first), c.second) << c.first;
}

// The defaults make a row that passes the checks, so a case spells out just the field it breaks.
// The order of the arguments is not that of InsurerRow, which has the phone second and the
// treatment last.
InsurerRow row(const std::string &name, std::int64_t treatment = 0,
               const std::string &logo = "nothing.jpg", const std::string &phone = "")
{
    return InsurerRow{name, phone, logo, treatment};
}

// Code, row and blocking flag must match in the same issue. Other issues are ignored, so a row may
// raise more than the one looked for.
bool hasIssue(const CheckReport &report, const std::string &code, std::size_t line, bool blocking)
{
    for (const auto &found : report.issues)
        if (found.code == code && found.row == line && found.blocking == blocking)
            return true;
    return false;
}

// Answers for the store of logo files that every file is there, which keeps missing logos out of
// the tests that use it.
const auto everyLogoStored = [](const std::string &) { return true; };

TEST(PublishChecks, RefusesWhatTheWidgetWouldMishandle)
{
    struct Case
    {
        const char *label;
        std::vector<InsurerRow> rows;
        const char *code;
        // Counted from 1, as a person reads the list; 0 stands for the list as a whole.
        std::size_t line;
    };
    // The values sit at the edges: 301 characters are refused here and 300 pass in the next test,
    // and treatments -1 and 3 lie just outside 0 to 2. A duplicate is reported on the later row,
    // the third here.
    const Case cases[] = {
        {"empty name", {row("A"), row("  ")}, "empty_name", 2},
        {"name too long", {row(std::string(301, 'x'))}, "name_too_long", 1},
        {"duplicate", {row("MGEN"), row("Harmonie"), row("MGEN")}, "duplicate_name", 3},
        {"treatment 3", {row("A", 3)}, "bad_treatment", 1},
        {"treatment -1", {row("A", -1)}, "bad_treatment", 1},
        {"traversal logo", {row("A", 0, "../x.png")}, "bad_logo_name", 1},
        {"device logo", {row("A", 0, "CON.png")}, "bad_logo_name", 1},
        {"empty logo", {row("A", 0, "")}, "empty_logo", 1},
        {"control character", {row("A\tB")}, "bad_text", 1},
        {"invalid UTF-8", {row("A\xC3")}, "bad_text", 1},
        {"empty list", {}, "empty_list", 0},
    };
    for (const auto &c : cases) {
        // The 0 says that nothing is published yet, so the size of a drop plays no part in these
        // cases.
        const CheckReport report = checkList(c.rows, 0, everyLogoStored);
        EXPECT_TRUE(report.blocked()) << c.label;
        EXPECT_TRUE(hasIssue(report, c.code, c.line, true)) << c.label;
    }
}

TEST(PublishChecks, WarnsWithoutRefusing)
{
    // The first two names differ as written but both fold to camieg. That is a warning on the
    // second, whereas an identical name would block the list.
    const std::vector<InsurerRow> rows = {
        row("C.A.M.I.E.G."), row("CAMIEG"), row("April", 1, "april.png"),
        row("MGEN", 2, "nothing.jpg"), row(std::string(300, 'y'))};
    const CheckReport report =
        checkList(rows, 5, [](const std::string &name) { return name != "april.png"; });
    EXPECT_FALSE(report.blocked());
    EXPECT_TRUE(hasIssue(report, "similar_name", 2, false));
    EXPECT_TRUE(hasIssue(report, "missing_logo", 3, false));
    // "nothing.*" stands for no logo: never reported missing.
    EXPECT_FALSE(hasIssue(report, "missing_logo", 4, false));
    EXPECT_FALSE(report.needsDropConfirmation);
}

TEST(PublishChecks, DroppingMoreThanATenthNeedsConfirmation)
{
    std::vector<InsurerRow> rows;
    for (int i = 0; i < 90; ++i)
        rows.push_back(row("Row " + std::to_string(i)));
    // 90 rows against 100 published lose 10, exactly a tenth, which still passes. After the
    // pop_back, 89 rows lose 11 and need the confirmation.
    EXPECT_FALSE(checkList(rows, 100, everyLogoStored).needsDropConfirmation); // exactly a tenth
    rows.pop_back();
    const CheckReport report = checkList(rows, 100, everyLogoStored);
    EXPECT_TRUE(report.needsDropConfirmation);
    // A drop that needs confirming is not a blocking fault: the two are told apart so that a
    // reviewer can confirm the one but not the other.
    EXPECT_FALSE(report.blocked());
    EXPECT_FALSE(checkList(rows, 0, everyLogoStored).needsDropConfirmation); // nothing published
}

TEST(PublishChecks, RefusesListsPastTheWidgetsLimit)
{
    std::vector<InsurerRow> rows(maxRows + 1, row("x"));
    // The copies all start with the same name; numbering them leaves the length as the list's one
    // fault.
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].name = "Row " + std::to_string(i);
    EXPECT_TRUE(hasIssue(checkList(rows, 0, everyLogoStored), "too_many_rows", 0, true));
}

TEST(Tsv, ReadsTheDataFileFormatAndRoundTrips)
{
    // A line starting with #, a Windows line ending and an empty line all occur here and must
    // leave no trace in the rows. An empty phone shows as two tabs in a row.
    const std::string text = "# name\tphone\tlogo\ttreatment\n"
                             "MCF\t08 25 07 60 76\tnothing.jpg\t0\r\n"
                             "\n"
                             "April\t\tapril.png\t1\n";
    const TsvParse parsed = parseTsv(text);
    ASSERT_TRUE(parsed.errors.empty());
    ASSERT_EQ(parsed.rows.size(), 2u);
    EXPECT_EQ(parsed.rows[0], (InsurerRow{"MCF", "08 25 07 60 76", "nothing.jpg", 0}));
    EXPECT_EQ(parsed.rows[1], (InsurerRow{"April", "", "april.png", 1}));
    // Compares rows and not text, because the header, the line ending and the blank line need not
    // come back as they were.
    EXPECT_EQ(parseTsv(formatTsv(parsed.rows)).rows, parsed.rows);
}

TEST(Tsv, ExportsNothingASpreadsheetRunsAndReadsItBack)
{
    // Spreadsheets take a cell starting with =, +, - or @ for a formula, and a line starting with
    // # would be read as a comment. Names that already begin with quotes are included because the
    // protection must not be confused with them.
    const std::vector<InsurerRow> rows = {
        {"=HYPERLINK(\"http://x\")", "", "nothing.jpg", 1},
        {"+33 cmd", "", "nothing.jpg", 0},
        {"-2+3", "", "-logo.png", 2},
        {"@SUM(A1)", "", "@logo.png", 0},
        {"'cit\xC3\xA9", "", "nothing.jpg", 0},
        {"''=", "", "nothing.jpg", 0},
        {"#1 des mutuelles", "", "nothing.jpg", 0},
        {"L'=Union", "", "nothing.jpg", 0},
    };
    const std::string text = formatTsv(rows);
    std::istringstream lines(text);
    std::string line;
    // Skipped because it starts with # itself and would fail the check below.
    std::getline(lines, line); // the header comment
    while (std::getline(lines, line)) {
        std::size_t start = 0;
        // Walks the cells of a line: tab is the end of the current cell, or npos at the last one,
        // which ends the loop after its first character has been checked.
        for (std::size_t tab = 0; tab != std::string::npos; start = tab + 1) {
            tab = line.find('\t', start);
            // For an empty cell this is the tab that closes it, which passes. The last cell holds
            // the treatment, so start stays inside the line.
            const char first = line[start];
            EXPECT_TRUE(std::string("=+-@#").find(first) == std::string::npos) << line;
        }
    }
    const TsvParse parsed = parseTsv(text);
    EXPECT_TRUE(parsed.errors.empty());
    // Reading undoes whatever writing added, down to the name that is two quotes and an equals
    // sign.
    EXPECT_EQ(parsed.rows, rows);
    // A quote a person typed before an ordinary cell stays.
    EXPECT_EQ(parseTsv("'Union\t\tnothing.jpg\t0\n").rows.at(0).name, "'Union");
}

TEST(Tsv, ReadsAFileSavedWithAByteOrderMark)
{
    // The mark's three bytes come before the #. Left in place, they would keep the header from
    // being recognised as a comment.
    const TsvParse parsed =
        parseTsv("\xEF\xBB\xBF# name\tphone\tlogo\ttreatment\nMGEN\t\tnothing.jpg\t2\n");
    EXPECT_TRUE(parsed.errors.empty());
    ASSERT_EQ(parsed.rows.size(), 1u);
    EXPECT_EQ(parsed.rows[0].name, "MGEN");
    // Its first row too, when the file has no header.
    EXPECT_EQ(parseTsv("\xEF\xBB\xBFMGEN\t\tnothing.jpg\t2\n").rows.at(0).name, "MGEN");
}

TEST(PublishChecks, TellsWhatThePublishedListAlreadyHad)
{
    // Checked on its own, this list has two warnings: row 2 folds like row 1, and april.png is not
    // stored.
    const std::vector<InsurerRow> published = {row("C.A.M.I.E.G."), row("CAMIEG"),
                                               row("April", 1, "april.png")};
    std::vector<InsurerRow> draft = published;
    draft[2].phone = "01 40 00 00 42";     // the same warnings, another phone
    draft.push_back(row("Camieg!"));       // a new pair that folds alike
    draft.push_back(row("B", 0, "b.png")); // a new missing logo
    // Passed as the test for whether a logo is stored, so true means present: just nothing.jpg is,
    // and april.png and b.png are missing.
    const auto missing = [](const std::string &name) { return name == "nothing.jpg"; };
    CheckReport report = checkList(draft, published.size(), missing);
    // Runs on the finished report and sets the inherited flag in it, by comparison with a check of
    // the published list. Both checks use the same logo test, or the missing logos would not
    // match.
    markInherited(report, checkList(published, 0, missing));
    std::vector<std::pair<std::size_t, bool>> found;
    for (const CheckIssue &issue : report.issues)
        found.emplace_back(issue.row, issue.inherited);
    // Row number and inherited flag, in the order of the report: the missing logos of rows 3 and 5
    // come first, then the similar names of rows 2 and 4. April's warning stays inherited although
    // its phone changed.
    const std::vector<std::pair<std::size_t, bool>> expected = {
        {3, true}, {5, false}, {2, true}, {4, false}};
    EXPECT_EQ(found, expected);
}

TEST(Tsv, NamesEveryRefusedLine)
{
    const TsvParse parsed = parseTsv("A\t\tx.png\t1\nB\tx.png\t1\nC\t\tx.png\tdeux\nD\t\tx\t-1\n");
    ASSERT_EQ(parsed.rows.size(), 1u);
    ASSERT_EQ(parsed.errors.size(), 3u);
    // rfind with position 0 tries just the start of the text, so a result of 0 means that the
    // message begins with this line number.
    EXPECT_EQ(parsed.errors[0].rfind("Ligne 2 :", 0), 0u) << parsed.errors[0];
    EXPECT_EQ(parsed.errors[1].rfind("Ligne 3 :", 0), 0u) << parsed.errors[1];
    EXPECT_EQ(parsed.errors[2].rfind("Ligne 4 :", 0), 0u) << parsed.errors[2];
}

} // namespace
