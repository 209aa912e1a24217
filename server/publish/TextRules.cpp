/*
 * Checks, repairs and compares texts by code point rather than by byte. The walks go through one
 * strict UTF-8 decoder, which moves the index past a good sequence and leaves it in place on a bad
 * one; the caller must then stop or step on itself, or its loop would never end. Constant tables
 * decide which letters fold together, which characters are invisible and which names Windows
 * reserves.
 */
#include "publish/TextRules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// Decodes one UTF-8 sequence at `i`; -1 when it is not well formed.
long decodeAt(const std::string &text, std::size_t &i)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return text[i++] == 0 ? 0 : lead;
    int length = 0;
    long code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return -1;
    }
    // A sequence cut off by the end of the text is refused before its absent bytes are read.
    if (i + static_cast<std::size_t>(length) > text.size())
        return -1;
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80)
            return -1;
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // The least code each length may carry, indexed by that length: C0 AF would give 0x2F, which
    // fits in one byte, so it is refused as overlong. Surrogates and codes past U+10FFFF are
    // refused too.
    static const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return -1;
    i += static_cast<std::size_t>(length);
    return code;
}

// Makes no check of its own: the code must be one that decodeAt accepted. 0xE9 gives C3 A9.
void appendUtf8(long code, std::string &out)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Latin letters with diacritics (Latin-1 Supplement and Latin Extended-A),
// the range French and its neighbours use, to their base letters.
const std::map<long, std::string> &foldTable()
{
    static const std::map<long, std::string> table = [] {
        std::map<long, std::string> t;
        const std::string latin1 = "aaaaaaaceeeeiiiidnooooo-ouuuuyts"; // U+00C0..U+00DF
        // Each small letter lies 0x20 above its capital, so one string serves both halves. The
        // exceptions below must stay after the loop, as they overwrite what it put there: 0xFF,
        // for one, would otherwise be "s".
        for (long c = 0xC0; c <= 0xDF; ++c) {
            t[c] = std::string(1, latin1[static_cast<std::size_t>(c - 0xC0)]);
            t[c + 0x20] = t[c];
        }
        t[0xC6] = t[0xE6] = "ae";
        t[0xDF] = "ss";
        t[0xD7] = t[0xF7] = "";
        t[0xFF] = "y";
        // U+0100..U+017F in runs of one base letter.
        const std::vector<std::pair<char, int>> runs = {
            {'a', 6}, {'c', 8},  {'d', 4},  {'e', 10}, {'g', 8}, {'h', 4}, {'i', 10}, {'j', 2},
            {'j', 2}, {'k', 3},  {'l', 10}, {'n', 9},  {'o', 6}, {'o', 2}, {'r', 6},  {'s', 8},
            {'t', 6}, {'u', 12}, {'w', 2},  {'y', 3},  {'z', 6}, {'s', 1}};
        // The runs are laid end to end from U+0100: 'a' takes U+0100 to U+0105, 'c' U+0106 to
        // U+010D. Their lengths add up to 128, and changing one would shift every letter after it.
        long code = 0x100;
        for (const auto &run : runs)
            for (int k = 0; k < run.second; ++k)
                t[code++] = std::string(1, run.first);
        // The ligatures replace the single letters that their runs of two held in place.
        t[0x132] = t[0x133] = "ij";
        t[0x152] = t[0x153] = "oe";
        return t;
    }();
    return table;
}

const std::vector<std::string> windowsDevices = {"con", "prn", "aux", "nul"};

// The name must already be in lower case. "com1 .png" is cut to "com1" and matches; "com0" and
// "com10" are ordinary names.
bool isDeviceName(std::string lower)
{
    // "CON", "con.png", "con .png": the device wins whatever the suffix.
    const auto dot = lower.find('.');
    std::string stem = lower.substr(0, dot);
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    if (std::find(windowsDevices.begin(), windowsDevices.end(), stem) != windowsDevices.end())
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool drawsNothing(long code)
{
    static const std::pair<long, long> ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
        {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    };
    for (const auto &range : ranges)
        if (code >= range.first && code <= range.second)
            return true;
    return false;
}

// What the page's phone field drops before reading the digits: JavaScript's
// white space, dots, dashes, slashes and brackets.
bool isPhoneSeparator(long code)
{
    static const std::string ascii = " \t\n\v\f\r.-/()";
    if (code < 0x80)
        return ascii.find(static_cast<char>(code)) != std::string::npos;
    return code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000 || code == 0xFEFF;
}

bool allDigits(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

namespace TextRules {

bool isValidUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();)
        if (decodeAt(text, i) < 0)
            return false;
    return true;
}

// A byte that cannot be decoded becomes U+FFFD, three bytes long, and reading resumes at the next
// byte. The limit counts output bytes and never splits a character: with a limit of 4, two bad
// bytes give one replacement, since a second would reach 6.
std::string repairedUtf8(const std::string &text, std::size_t maxBytes)
{
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const bool valid = decodeAt(text, i) >= 0;
        const std::size_t length = valid ? i - start : replacement.size();
        if (out.size() + length > maxBytes)
            break;
        if (valid) {
            out.append(text, start, length);
        } else {
            out += replacement;
            ++i;
        }
    }
    return out;
}

// Counts the bytes that do not continue a sequence, so "é" written in two bytes counts as one. A
// combining accent counts as a character of its own.
std::size_t characterCount(const std::string &text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool hasControlCharacter(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const long code = decodeAt(text, i);
        // A malformed sequence gives -1, below 0x20, so it answers true as well, which also ends
        // the loop.
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0))
            return true;
    }
    return false;
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Returns the first such code point, or -1 for none. Malformed bytes are stepped over.
long invisibleCharacter(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const long code = decodeAt(text, i);
        if (code < 0)
            ++i;
        else if (drawsNothing(code))
            return code;
    }
    return -1;
}

std::string codePointName(long code)
{
    char name[24];
    std::snprintf(name, sizeof name, "U+%04lX", code);
    return name;
}

// Bad bytes pass through unchanged, so the result is valid UTF-8 only if the text was. "A",
// U+200B, "B" becomes "A[U+200B]B".
std::string visibleForm(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const long code = decodeAt(text, i);
        if (code < 0) {
            out += text[i++];
            continue;
        }
        if (drawsNothing(code))
            out += "[" + codePointName(code) + "]";
        else
            out.append(text, start, i - start);
    }
    return out;
}

// An empty result means that no number was given, nullopt that the text is not an accepted one.
// Accepted are ten digits with a single leading zero, written in pairs, four digits beginning with
// 1 or 3, and six beginning with 118.
std::optional<std::string> formatPhone(const std::string &text)
{
    std::string compact;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const long code = decodeAt(text, i);
        if (code < 0)
            return std::nullopt;
        if (!isPhoneSeparator(code))
            compact.append(text, start, i - start);
    }
    if (compact.empty())
        return std::string();
    // Both international prefixes give way to the national 0: 0033123456789 becomes 0123456789,
    // which ends as 01 23 45 67 89.
    if (compact.rfind("+33", 0) == 0)
        compact = "0" + compact.substr(3);
    else if (compact.rfind("0033", 0) == 0)
        compact = "0" + compact.substr(4);
    // Must come before the ten-digit test: +33 (0)1 23 45 67 89 leaves 00123456789, and one zero
    // has to go for it to match.
    if (compact.size() == 11 && compact.rfind("00", 0) == 0 && allDigits(compact))
        compact.erase(0, 1); // "+33 (0)1 ..." gives "001..."
    if (!allDigits(compact))
        return std::nullopt;
    if (compact.size() == 10 && compact[0] == '0' && compact[1] != '0') {
        std::string spaced;
        for (std::size_t i = 0; i < compact.size(); i += 2)
            spaced += (i ? " " : "") + compact.substr(i, 2);
        return spaced;
    }
    const bool service = (compact.size() == 4 && (compact[0] == '1' || compact[0] == '3')) ||
                         (compact.size() == 6 && compact.rfind("118", 0) == 0);
    if (!service)
        return std::nullopt;
    return compact.size() == 6 ? compact.substr(0, 3) + " " + compact.substr(3) : compact;
}

bool isAcceptedLogoName(const std::string &name)
{
    if (name.empty() || name == "." || name == ".." || !isValidUtf8(name) ||
        hasControlCharacter(name))
        return false;
    if (name.find_first_of("/\\<>:\"|?*") != std::string::npos)
        return false;
    // Windows drops a final dot or space, so such a name would reach another file.
    if (name.back() == '.' || name.back() == ' ')
        return false;
    std::string lower = name;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !isDeviceName(lower);
}

// Holds for any ending, "nothing.png" as well as "nothing.jpg", but case counts: "Nothing.jpg" is
// an ordinary name.
bool standsForNoLogo(const std::string &name)
{
    return name.rfind("nothing.", 0) == 0;
}

// Makes the key by which names are compared: spaces, ASCII punctuation other than % and _, and
// accents go, so "L'Œuvre d'Été 2" gives "loeuvredete2". Letters outside the table, such as Greek
// ones, are kept as they are, capitals included.
std::string fold(const std::string &text)
{
    std::string out;
    const auto &table = foldTable();
    for (std::size_t i = 0; i < text.size();) {
        const long code = decodeAt(text, i);
        if (code < 0) {
            ++i;
            continue;
        }
        if (code < 0x80) {
            const char c = static_cast<char>(code);
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '_')
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            continue;
        }
        const auto found = table.find(code);
        if (found != table.end())
            out += found->second;
        else if (code >= 0x0300 && code <= 0x036F)
            continue; // combining accents
        else if (code >= 0xA0 && code < 0xC0)
            continue; // Latin-1 punctuation and signs
        else
            appendUtf8(code, out);
    }
    return out;
}

} // namespace TextRules
