/*
 * Decides from a request's headers whether an answer may be gzipped and whether the client's copy
 * is still current. Field names are compared with lower-case literals, which relies on Request
 * holding them in lower case. The parsing works on views into the request's own strings, so the
 * request must stay unchanged meanwhile. notModifiedSince() does not look at If-None-Match, which
 * takes precedence in HTTP, so a caller has to ask hasNoneMatch() first.
 */
#include "http/Negotiation.h"

#include <array>
#include <cstdint>

namespace Negotiation {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters of the first argument only; the second must already be in lower case, or it
// never matches.
bool equalsNoCase(std::string_view text, std::string_view lowerCase)
{
    if (text.size() != lowerCase.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != lowerCase[i])
            return false;
    return true;
}

// A weight in thousandths: "0", "0.5", "1", "1.000" ... (at most three
// decimals, never above 1); -1 when malformed.
int weightOf(std::string_view text)
{
    if (text.empty() || (text[0] != '0' && text[0] != '1'))
        return -1;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1)
        return value;
    // Five characters are a digit, the point and three decimals. A bare "1." passes and gives
    // 1000.
    if (text[1] != '.' || text.size() > 5)
        return -1;
    // "0.25" starts at 0, adds 2 * 100 and then 5 * 10, giving 250. Integers keep the later
    // comparisons of weights exact.
    int scale = 100;
    for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value += (text[i] - '0') * scale;
    }
    // The first digit may be 1 with decimals after it, so "1.001" reaches 1001 and is refused
    // here.
    return value <= 1000 ? value : -1;
}

// Calls `each` with every element of a comma-separated list field (all the
// request's fields of that name), trimmed, empty elements skipped.
template <class Each> void forEachElement(const Request &request, std::string_view name, Each each)
{
    // Repeated fields are read in order as if they were one joined list. Commas split even inside
    // quotes, so this suits fields whose elements hold no quoted commas.
    for (const auto &field : request.headers) {
        if (std::string_view(field.first) != name)
            continue;
        std::string_view rest = field.second;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view element = trimmed(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (!element.empty())
                each(element);
        }
    }
}

// A coding and its weight (1000 when none is given), -1 for a malformed weight.
std::pair<std::string_view, int> codingOf(std::string_view element)
{
    const auto semicolon = element.find(';');
    const std::string_view coding = trimmed(element.substr(0, semicolon));
    int weight = 1000;
    std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!parameters.empty()) {
        const auto next = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, next));
        parameters =
            next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
        // Parameters other than q are passed over, and a later q replaces an earlier one: "gzip;
        // q=0.5" gives "gzip" and 500.
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            equalsNoCase(trimmed(parameter.substr(0, equals)), "q"))
            weight = weightOf(trimmed(parameter.substr(equals + 1)));
    }
    return {coding, weight};
}

} // namespace

// Gzip has to be accepted with a weight above 0 and at least that of the plain answer.
// "gzip;q=0.5, *;q=0.8" gives 500 against 800, so plain; "*" alone gives 1000 for both, and gzip
// wins the tie. Without the field the result is false.
bool wantsGzip(const Request &request)
{
    int gzip = -1, identity = -1, any = -1; // -1: not listed
    forEachElement(request, "accept-encoding", [&](std::string_view element) {
        const auto [coding, weight] = codingOf(element);
        if (weight < 0)
            return; // a malformed weight makes the element say nothing
        int *slot = nullptr;
        if (equalsNoCase(coding, "gzip") || equalsNoCase(coding, "x-gzip"))
            slot = &gzip;
        else if (equalsNoCase(coding, "identity"))
            slot = &identity;
        else if (coding == "*")
            slot = &any;
        // Of several entries for one slot the highest weight counts, whatever their order; gzip
        // and x-gzip share a slot.
        if (slot && weight > *slot)
            *slot = weight;
    });
    // A named coding goes before "*" even when its weight is 0: "gzip;q=0, *" refuses gzip.
    const int gzipWeight = gzip >= 0 ? gzip : any;
    if (gzipWeight <= 0)
        return false;
    const int plainWeight = identity >= 0 ? identity : any;
    return gzipWeight >= plainWeight; // plain unlisted (-1): gzip
}

// Presence alone counts, even when the field is empty or names no tag that matches.
bool hasNoneMatch(const Request &request)
{
    for (const auto &field : request.headers)
        if (std::string_view(field.first) == "if-none-match")
            return true;
    return false;
}

// The tag must be given with its quotes and without a W/ prefix, since the comparison takes in
// both quotes and drops the client's prefix. A client's W/"v7" therefore matches "v7", the weak
// comparison HTTP uses for this field.
bool noneMatchNames(const Request &request, std::string_view tag)
{
    for (const auto &field : request.headers) {
        if (std::string_view(field.first) != "if-none-match")
            continue;
        // Tags may hold commas: read quoted strings, not comma-split pieces.
        const std::string_view value = field.second;
        std::size_t at = 0;
        while (at < value.size()) {
            const char c = value[at];
            if (c == ',' || isSpace(c)) {
                ++at;
                continue;
            }
            if (c == '*')
                return true;
            if (value.compare(at, 2, "W/") == 0)
                at += 2;
            // The size is tested again because skipping W/ may have reached the end of the value.
            if (at >= value.size() || value[at] != '"') {
                // Not an entity-tag: skip to the next element.
                const auto comma = value.find(',', at);
                at = comma == std::string_view::npos ? value.size() : comma + 1;
                continue;
            }
            const auto close = value.find('"', at + 1);
            // An unclosed quote leaves no way to tell where the next tag starts: the rest of this
            // field is given up, but later fields are still read.
            if (close == std::string_view::npos)
                break;
            if (value.substr(at, close + 1 - at) == tag)
                return true;
            at = close + 1;
        }
    }
    return false;
}

namespace {

// Counts from 0, as tm_mon does; the match is case-sensitive, and -1 is left for parseHttpDate()
// to refuse.
int monthOf(std::string_view name)
{
    static const std::array<const char *, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < months.size(); ++i)
        if (name == months[i])
            return static_cast<int>(i);
    return -1;
}

// Tells only whether the name is a weekday, in full or as its first three letters; whether it fits
// the date is not checked.
bool isWeekday(std::string_view name, bool full)
{
    static const std::array<const char *, 7> days = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};
    for (const char *day : days) {
        const std::string_view dayName(day);
        if (full ? name == dayName : name == dayName.substr(0, 3))
            return true;
    }
    return false;
}

// `count` digits at `at` (a leading space allowed when `padded`), or -1.
int numberAt(std::string_view text, std::size_t at, std::size_t count, bool padded = false)
{
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        // Only the first place may be a space, so " 6" reads as 6 while "6 " is refused.
        if (padded && i == 0 && c == ' ' && count > 1)
            continue;
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "HH:MM:SS" at `at` into `time`.
bool clockAt(std::string_view text, std::size_t at, std::tm &time)
{
    if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':')
        return false;
    // A -1 from numberAt() for a non-digit falls outside the ranges below, so one check covers
    // both faults.
    time.tm_hour = numberAt(text, at, 2);
    time.tm_min = numberAt(text, at + 3, 2);
    time.tm_sec = numberAt(text, at + 6, 2);
    return time.tm_hour >= 0 && time.tm_hour <= 23 && time.tm_min >= 0 && time.tm_min <= 59 &&
           time.tm_sec >= 0 && time.tm_sec <= 60;
}

} // namespace

// The position of the comma picks one of the three forms HTTP recipients must accept. Each branch
// checks the exact length before it uses fixed positions, so the indexing stays inside the text.
// Anything else gives nullopt.
std::optional<std::time_t> parseHttpDate(std::string_view text)
{
    std::tm time{};
    const auto comma = text.find(',');
    if (comma == 3 && isWeekday(text.substr(0, 3), false)) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (text.size() != 29 || text.substr(4, 1) != " " || text[7] != ' ' || text[11] != ' ' ||
            text[16] != ' ' || text.substr(25) != " GMT")
            return std::nullopt;
        time.tm_mday = numberAt(text, 5, 2);
        time.tm_mon = monthOf(text.substr(8, 3));
        // A malformed year gives -1 - 1900, which the check for a negative tm_year below refuses
        // together with years before 1900.
        time.tm_year = numberAt(text, 12, 4) - 1900;
        if (!clockAt(text, 17, time))
            return std::nullopt;
    } else if (comma != std::string_view::npos && isWeekday(text.substr(0, comma), true)) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        const std::string_view rest = text.substr(comma + 1);
        if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' ||
            rest[10] != ' ' || rest.substr(19) != " GMT")
            return std::nullopt;
        time.tm_mday = numberAt(rest, 1, 2);
        time.tm_mon = monthOf(rest.substr(4, 3));
        const int year = numberAt(rest, 8, 2);
        // The year is checked here because adding the century would hide the -1: 2000 - 1 would
        // pass as 1999.
        if (year < 0 || !clockAt(rest, 11, time))
            return std::nullopt;
        // Two digits: the most recent year with them that is not more than
        // 50 years ahead.
        const std::time_t now = std::time(nullptr);
        std::tm today{};
        gmtime_r(&now, &today);
        // In 2026, "94" first becomes 2094, which is past 2076, so it turns into 1994; "70" stays
        // 2070.
        int full = (today.tm_year + 1900) / 100 * 100 + year;
        if (full > today.tm_year + 1900 + 50)
            full -= 100;
        time.tm_year = full - 1900;
    } else if (text.size() == 24 && isWeekday(text.substr(0, 3), false) && text[3] == ' ') {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (text[7] != ' ' || text[10] != ' ' || text[19] != ' ')
            return std::nullopt;
        time.tm_mon = monthOf(text.substr(4, 3));
        // asctime pads a one-digit day with a space, hence the padded read.
        time.tm_mday = numberAt(text, 8, 2, true);
        time.tm_year = numberAt(text, 20, 4) - 1900;
        if (!clockAt(text, 11, time))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Catches the -1 of monthOf() and numberAt() before timegm(), which would otherwise normalise
    // them into some other valid date.
    if (time.tm_mon < 0 || time.tm_mday < 1 || time.tm_mday > 31 || time.tm_year < 0)
        return std::nullopt;
    const int day = time.tm_mday;
    // timegm() reads the fields as UTC; mktime() would apply the server's time zone.
    const std::time_t seconds = timegm(&time);
    if (time.tm_mday != day)
        return std::nullopt; // "31 Feb": timegm moved it into March
    return seconds;
}

// True only for exactly one readable date that is not before lastModified. A missing, repeated or
// malformed field gives false, so the caller treats the content as changed.
bool notModifiedSince(const Request &request, std::time_t lastModified)
{
    const std::string *value = nullptr;
    for (const auto &field : request.headers) {
        if (std::string_view(field.first) != "if-modified-since")
            continue;
        if (value)
            return false; // more than one: ignored
        value = &field.second;
    }
    if (!value)
        return false;
    const auto since = parseHttpDate(trimmed(*value));
    // Equal times count as unmodified, since a client normally sends back the Last-Modified value
    // it was given.
    return since && lastModified <= *since;
}

} // namespace Negotiation
