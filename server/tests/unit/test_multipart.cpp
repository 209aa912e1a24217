// The multipart reader and the usage report's field rules, as tables of
// bodies: what the widget sends, what other clients may send, and broken ones.
#include "reports/MultipartReader.h"
#include "reports/UsageReport.h"

#include <gtest/gtest.h>

namespace {

// 38 characters: 32 hexadecimal digits, four dashes and the two braces.
const std::string uuid = "{0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9}";

// The body as the widget builds it: the action field, then nine keys.
std::string widgetBody(const std::vector<std::pair<std::string, std::string>> &fields,
                       const std::string &boundary = "margin")
{
    // This ends with the delimiter that opens the first key's part, so the loop below starts
    // directly with a header.
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"action\"\r\n"
                       "\r\n/api/vormelperlane/tracking/\r\n--" +
                       boundary + "\r\n";
    // Each turn writes one part and the delimiter after it. The last delimiter gets the closing
    // \"--\", so a body has one part more than `fields`, and an empty list would leave it
    // unclosed.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        body += "Content-Disposition: form-data; name=\"" + fields[i].first + "\"\r\n\r\n" +
                fields[i].second + "\r\n--" + boundary;
        body += i + 1 == fields.size() ? "--\r\n" : "\r\n";
    }
    return body;
}

// Returns a new list at each call, so a test can change its own. Uuid has to stay first, because
// the last test removes it through begin(). ShowCardViewCounter is empty on purpose, to show how
// an empty value is treated.
std::vector<std::pair<std::string, std::string>> widgetFields()
{
    return {{"Uuid", uuid},
            {"OSType", "windows"},
            {"OSVersion", "10"},
            {"OSVersionReadable", "Windows 10 Version 22H2"},
            {"LaunchCounter", "12"},
            {"ShowCardViewCounter", ""},
            {"ShowMainViewCounter", "30"},
            {"DontAskBeforeQuit", "1"},
            {"MutuelleFileOpenedCounter", "7"}};
}

// The boundary has to match the default one of widgetBody().
const std::string widgetType = "multipart/form-data; boundary=margin";

TEST(MultipartReader, ReadsTheWidgetsBody)
{
    const MultipartResult result = readMultipart(widgetType, widgetBody(widgetFields()));
    ASSERT_TRUE(result.ok()) << result.error;
    // The action field and the nine keys. The action comes first, so a key sits one place later
    // here than in widgetFields(): ShowCardViewCounter moves from 5 to 6.
    ASSERT_EQ(result.fields.size(), 10u);
    EXPECT_EQ(result.fields[0].name, "action");
    EXPECT_EQ(result.fields[0].value, "/api/vormelperlane/tracking/");
    EXPECT_EQ(result.fields[1].value, uuid);
    EXPECT_EQ(result.fields[6].name, "ShowCardViewCounter");
    // The reader keeps a part with an empty value as a field; turning it into \"no value\" is left
    // to parseUsageReport().
    EXPECT_EQ(result.fields[6].value, "");
}

TEST(MultipartReader, AcceptsOtherValidForms)
{
    struct Case
    {
        const char *label;
        std::string contentType;
        std::string body;
        std::string secondValue;
    };
    // Starts after the opening delimiter line, which the cases add in their own way. The second
    // value holds a line break that no delimiter follows, so it must come back as part of the
    // value. That part also has a Content-Type header, which must not disturb the reading of its
    // name.
    const std::string two = "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n"
                            "Content-Disposition: form-data; name=\"b\"\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\nx\r\ny\r\n--b--";
    // In turn: quotes around the boundary are removed, letter case in the type and parameter name
    // does not matter, text before the first delimiter is skipped, blanks after a delimiter and
    // text after the closing one are ignored, and the boundary need not be the first parameter.
    const Case cases[] = {
        {"quoted boundary", "multipart/form-data; boundary=\"b\"", "--b\r\n" + two, "x\r\ny"},
        {"upper-case type", "Multipart/Form-Data; Boundary=b", "--b\r\n" + two, "x\r\ny"},
        {"preamble", "multipart/form-data; boundary=b", "ignored\r\n--b\r\n" + two, "x\r\ny"},
        {"padding and epilogue", "multipart/form-data; boundary=b",
         "--b \t\r\n" + two + "\r\nepilogue", "x\r\ny"},
        {"charset first", "multipart/form-data; charset=utf-8; boundary=b", "--b\r\n" + two,
         "x\r\ny"},
    };
    for (const auto &c : cases) {
        const MultipartResult result = readMultipart(c.contentType, c.body);
        ASSERT_TRUE(result.ok()) << c.label << ": " << result.error;
        ASSERT_EQ(result.fields.size(), 2u) << c.label;
        EXPECT_EQ(result.fields[1].value, c.secondValue) << c.label;
    }
}

TEST(MultipartReader, RefusesMalformedBodies)
{
    // A well-formed part, so the cases that use it fail because of what surrounds it.
    const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    // A label, then the Content-Type value and the body. The long boundary has 71 characters, one
    // more than the 70 that the multipart format allows.
    const std::pair<const char *, std::pair<std::string, std::string>> cases[] = {
        {"no boundary", {"multipart/form-data", "--b\r\n" + part + "--b--"}},
        {"other type",
         {"application/x-www-form-urlencoded; boundary=b", "--b\r\n" + part + "--b--"}},
        {"boundary too long", {"multipart/form-data; boundary=" + std::string(71, 'b'), ""}},
        {"bad boundary character", {"multipart/form-data; boundary=a;b", "--a;b\r\n"}},
        {"no delimiter", {"multipart/form-data; boundary=b", part}},
        {"unclosed part", {"multipart/form-data; boundary=b", "--b\r\n" + part}},
        {"no disposition",
         {"multipart/form-data; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\n1\r\n--b--"}},
        {"not form-data",
         {"multipart/form-data; boundary=b",
          "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--b--"}},
        {"no name",
         {"multipart/form-data; boundary=b",
          "--b\r\nContent-Disposition: form-data\r\n\r\n1\r\n--b--"}},
        {"header without colon",
         {"multipart/form-data; boundary=b", "--b\r\nnonsense\r\n\r\n1\r\n--b--"}},
        {"bare LF delimiter line", {"multipart/form-data; boundary=b", "--b\n" + part + "--b--"}},
        {"empty body", {"multipart/form-data; boundary=b", ""}},
    };
    for (const auto &c : cases) {
        const MultipartResult result = readMultipart(c.second.first, c.second.second);
        EXPECT_FALSE(result.ok()) << c.first;
        // A refusal leaves no partial fields behind, even when a part came before the error, as in
        // the unclosed case.
        EXPECT_TRUE(result.fields.empty()) << c.first;
    }
}

TEST(MultipartReader, LimitsTheNumberOfParts)
{
    // Builds 70 well-formed parts, f0 to f69, the last followed by the closing delimiter. The same
    // body is refused under the default limit and accepted with a limit of 100, so the number of
    // parts is the sole reason for the refusal.
    std::string body = "--b\r\n";
    for (int i = 0; i < 70; ++i)
        body += "Content-Disposition: form-data; name=\"f" + std::to_string(i) +
                "\"\r\n\r\nv\r\n--b" + (i == 69 ? "--" : "\r\n");
    EXPECT_FALSE(readMultipart("multipart/form-data; boundary=b", body).ok());
    EXPECT_TRUE(readMultipart("multipart/form-data; boundary=b", body, 100).ok());
}

TEST(UsageReport, KeepsTheTenFieldsAndEmptyValuesAsNothing)
{
    const ReportParse parse = parseUsageReport(widgetType, widgetBody(widgetFields()));
    ASSERT_TRUE(parse.report) << parse.error;
    const UsageReport &report = *parse.report;
    EXPECT_EQ(report.uuid, uuid);
    EXPECT_EQ(report.osVersionReadable, "Windows 10 Version 22H2");
    // The counters are optional, and an optional without a value never equals a number, so this
    // also checks that the value is there.
    EXPECT_EQ(report.launchCounter, 12);
    // An empty counter means \"not reported\", which is kept apart from a reported 0.
    EXPECT_FALSE(report.showCardViewCounter.has_value());
    EXPECT_EQ(report.showMainViewCounter, 30);
    EXPECT_EQ(report.dontAskBeforeQuit, 1);
    EXPECT_EQ(report.mutuelleFileOpenedCounter, 7);
}

TEST(UsageReport, FieldRules)
{
    struct Case
    {
        const char *label;
        const char *field;
        std::string value;
        bool accepted;
    };
    // Each case replaces one value in an otherwise valid report. The misplaced dash keeps the
    // length at 38, so a length check alone would let it through. The counter that is too large
    // exceeds 9223372036854775807, the greatest signed 64-bit number. The byte FF cannot occur in
    // UTF-8, while C3 A9 is a valid two-byte character.
    const Case cases[] = {
        {"upper-case UUID", "Uuid", "{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}", true},
        {"UUID without braces", "Uuid", "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9", false},
        {"empty UUID", "Uuid", "", false},
        {"UUID with a letter past f", "Uuid", "{0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8fg}", false},
        {"UUID dashes misplaced", "Uuid", "{0a1b2c3d4-e5f-4071-8293-a4b5c6d7e8f9}", false},
        {"counter zero", "LaunchCounter", "0", true},
        {"counter empty", "LaunchCounter", "", true},
        {"negative counter", "LaunchCounter", "-1", false},
        {"counter with a blank", "ShowMainViewCounter", " 3", false},
        {"counter too large", "MutuelleFileOpenedCounter", "9999999999999999999", false},
        {"fractional counter", "ShowCardViewCounter", "1.5", false},
        {"quit zero", "DontAskBeforeQuit", "0", true},
        {"quit empty", "DontAskBeforeQuit", "", true},
        {"quit true", "DontAskBeforeQuit", "true", false},
        {"free OS text", "OSVersionReadable", "Debian GNU/Linux 12 (bookworm) \xC3\xA9", true},
        {"OS text not UTF-8", "OSType", "\xFF", false},
        {"OS text too long", "OSVersion", std::string(257, 'x'), false},
    };
    for (const auto &c : cases) {
        auto fields = widgetFields();
        // A case whose field name matches no key would leave the report unchanged and valid, so
        // the names must be spelled as in widgetFields().
        for (auto &field : fields)
            if (field.first == c.field)
                field.second = c.value;
        const ReportParse parse = parseUsageReport(widgetType, widgetBody(fields));
        EXPECT_EQ(parse.report.has_value(), c.accepted) << c.label << ": " << parse.error;
    }
}

TEST(UsageReport, UnknownFieldsIgnoredRepeatedAndMissingUuidRefused)
{
    auto fields = widgetFields();
    fields.emplace_back("Extra", "whatever");
    EXPECT_TRUE(parseUsageReport(widgetType, widgetBody(fields)).report);
    // The unknown field is still in the list and was accepted just before, so the refusal comes
    // from the second LaunchCounter, although 12 and 13 are both valid values.
    fields.emplace_back("LaunchCounter", "13");
    EXPECT_FALSE(parseUsageReport(widgetType, widgetBody(fields)).report);
    auto withoutUuid = widgetFields();
    // Removes the Uuid entry, the first of the list. A missing Uuid is refused just like an empty
    // one.
    withoutUuid.erase(withoutUuid.begin());
    EXPECT_FALSE(parseUsageReport(widgetType, widgetBody(withoutUuid)).report);
    // Any valid boundary, not only the widget's.
    EXPECT_TRUE(parseUsageReport("multipart/form-data; boundary=----x42",
                                 widgetBody(widgetFields(), "----x42"))
                    .report);
}

} // namespace
