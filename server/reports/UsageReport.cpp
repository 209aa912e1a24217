/*
 * Turns a multipart body into a UsageReport, or into an English error text for the first thing
 * found wrong. parseUsageReport gathers the known fields by name, then checks the identifier, the
 * texts, the counters and the quit flag in that order and returns at the first failure. The read
 * helpers leave their output unset for empty text, so a missing field and an empty one end up the
 * same. The report is moved into the result only after the last check, so a failed parse carries
 * no half-filled report.
 */
#include "reports/UsageReport.h"

#include "publish/TextRules.h"

#include <cctype>
#include <map>
#include <set>

namespace {

constexpr std::size_t maxTextBytes = 256;

bool isBracedUuid(const std::string &text)
{
    // 36 characters of UUID and two braces make 38. The length test comes first, so front() and
    // back() are not reached on an empty string.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    for (std::size_t i = 1; i < 37; ++i) {
        // With the opening brace at index 0, the groups of 8-4-4-4-12 digits put the first dash at
        // 1 + 8 = 9 and the next at 9 + 5 = 14.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty: nothing; digits up to maxCounter: the number.
bool readCounter(const std::string &text, std::optional<std::int64_t> &out)
{
    if (text.empty())
        return true;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // The limit is tested after each digit, so value is at most 5000000 * 10 + 9 here and
        // cannot overflow, however long the text. "5000001" is refused at its last digit; "007"
        // reads as 7.
        value = value * 10 + (c - '0');
        if (value > maxCounter)
            return false;
    }
    out = value;
    return true;
}

bool readText(const std::string &text, std::optional<std::string> &out)
{
    // The limit counts bytes, not characters. U+0000 is well-formed UTF-8, yet PostgreSQL text
    // cannot hold it, hence the separate test.
    if (text.size() > maxTextBytes || !TextRules::isValidUtf8(text) ||
        text.find('\0') != std::string::npos)
        return false;
    if (!text.empty())
        out = text;
    return true;
}

} // namespace

ReportParse parseUsageReport(const std::string &contentType, const std::string &body)
{
    ReportParse parse;
    const MultipartResult multipart = readMultipart(contentType, body);
    if (!multipart.ok()) {
        parse.error = "malformed multipart body: " + multipart.error;
        return parse;
    }
    static const std::set<std::string> known = {"Uuid",
                                                "OSType",
                                                "OSVersion",
                                                "OSVersionReadable",
                                                "LaunchCounter",
                                                "ShowCardViewCounter",
                                                "ShowMainViewCounter",
                                                "DontAskBeforeQuit",
                                                "MutuelleFileOpenedCounter"};
    std::map<std::string, std::string> values;
    for (const FormField &field : multipart.fields) {
        if (!known.count(field.name))
            continue;
        // emplace keeps the first value and returns false for a name already present, so a repeat
        // is refused even when both values are equal.
        if (!values.emplace(field.name, field.value).second) {
            parse.error = "field " + field.name + " given twice";
            return parse;
        }
    }
    UsageReport report;
    const auto uuid = values.find("Uuid");
    if (uuid == values.end() || !isBracedUuid(uuid->second)) {
        parse.error = "Uuid is not a braced UUID";
        return parse;
    }
    // Both cases of a hexadecimal digit pass the check; one spelling keeps the same identifier
    // from counting as two different strings.
    report.uuid = lower(uuid->second);
    const std::pair<const char *, std::optional<std::string> *> texts[] = {
        {"OSType", &report.osType},
        {"OSVersion", &report.osVersion},
        {"OSVersionReadable", &report.osVersionReadable}};
    // values[...] adds an empty string for a field that was not sent, which readText accepts and
    // leaves as nothing.
    for (const auto &text : texts)
        if (!readText(values[text.first], *text.second)) {
            parse.error = std::string(text.first) + " is not UTF-8 text of at most 256 bytes";
            return parse;
        }
    const std::pair<const char *, std::optional<std::int64_t> *> counters[] = {
        {"LaunchCounter", &report.launchCounter},
        {"ShowCardViewCounter", &report.showCardViewCounter},
        {"ShowMainViewCounter", &report.showMainViewCounter},
        {"MutuelleFileOpenedCounter", &report.mutuelleFileOpenedCounter}};
    for (const auto &counter : counters)
        if (!readCounter(values[counter.first], *counter.second)) {
            parse.error = std::string(counter.first) + " is not an integer from 0 to " +
                          std::to_string(maxCounter);
            return parse;
        }
    const std::string &quit = values["DontAskBeforeQuit"];
    if (quit == "1" || quit == "0")
        report.dontAskBeforeQuit = quit == "1" ? 1 : 0;
    else if (!quit.empty()) {
        parse.error = "DontAskBeforeQuit is not 1, 0 or empty";
        return parse;
    }
    parse.report = std::move(report);
    return parse;
}
