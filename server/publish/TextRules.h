#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace TextRules {

bool isValidUtf8(const std::string &text);
// `text` with each byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, cut on a character boundary to at most `maxBytes` bytes: text from
// a decoder, the database or a client, made safe for JSON and the log.
std::string repairedUtf8(const std::string &text, std::size_t maxBytes = std::string::npos);
// Characters (code points) of a valid UTF-8 text.
std::size_t characterCount(const std::string &text);
// Control characters (tab, line breaks, NUL ...) break the TSV format and the widget's rows.
bool hasControlCharacter(const std::string &text);
std::string trimmed(const std::string &text);

// The first character of a valid UTF-8 text that draws nothing or changes
// the direction of the text around it, or -1: format characters (bidi
// overrides and isolates, zero-width spaces and joiners, a byte order mark,
// soft hyphens), line and paragraph separators (U+2028, U+2029), fillers
// and variation selectors. In a name they hide or reorder what the data team
// and the counters read.
long invisibleCharacter(const std::string &text);
// `text` with each such character written out as "[U+202E]", so that a
// message quoting it shows what is there.
std::string visibleForm(const std::string &text);
// "U+202E".
std::string codePointName(long code);

// A French phone number in the one form the list keeps ("01 40 00 00 42"),
// "" for an empty field, or nothing when the text is not a French number;
// short service numbers (3646, 118 218) are kept as digits. The management
// page's editor formats phones the same way.
std::optional<std::string> formatPhone(const std::string &text);

// Whether the widget accepts `name` as a logo file name: no separator, not
// "." or "..", nothing that Windows refuses in a file name (reserved
// characters, controls, a trailing dot or blank, device names such as CON or
// LPT1, with or without a suffix).
bool isAcceptedLogoName(const std::string &name);
// Names such as "nothing.jpg" stand for "no logo" in the data.
bool standsForNoLogo(const std::string &name);

// The widget's search folding: lower case, accents dropped, ligatures spelt
// out, only letters, digits, "%" and "_" kept ("C.A.M.I.E.G." -> "camieg").
std::string fold(const std::string &text);

} // namespace TextRules
