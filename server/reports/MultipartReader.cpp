/*
 * Turns a multipart/form-data request, held whole in memory, into named fields. The boundary is
 * taken from the content type and checked first; the body is then walked from delimiter to
 * delimiter, one position moving forward past each part's headers and content. Any malformed piece
 * ends the walk with an error and no fields, so a caller never gets half a form.
 */
#include "reports/MultipartReader.h"

#include <cctype>

namespace {

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits "type; a=b; c=\"d;e\"" at semicolons outside quotes.
std::vector<std::string> parameters(const std::string &value)
{
    // Starting with one empty part keeps front() valid for callers even when the value is empty.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash and the character after it are copied as a pair, so an escaped quote does
        // not end the quoted text.
        if (quoted && c == '\\' && i + 1 < value.size()) {
            parts.back() += value.substr(i, 2);
            ++i;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// The value of parameter `key` (case-insensitive name), unquoted.
std::optional<std::string> parameter(const std::string &header, const std::string &key)
{
    // `key` must be given in lower case, since the header's own name is the only side lowered.
    // Part 0 is the type itself and is skipped.
    const auto parts = parameters(header);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto equals = parts[i].find('=');
        if (equals == std::string::npos || lower(trim(parts[i].substr(0, equals))) != key)
            continue;
        std::string value = trim(parts[i].substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            std::string unquoted;
            for (std::size_t k = 1; k + 1 < value.size(); ++k) {
                // Drops the backslash and keeps the character it escapes: "a\"b" in quotes yields
                // a"b. The bound stops the skip from reaching the closing quote.
                if (value[k] == '\\' && k + 2 < value.size())
                    ++k;
                unquoted += value[k];
            }
            return unquoted;
        }
        return value;
    }
    return std::nullopt;
}

bool isBoundaryCharacter(char c)
{
    static const std::string others = "'()+_,-./:=? ";
    return std::isalnum(static_cast<unsigned char>(c)) || others.find(c) != std::string::npos;
}

// Reads one part's headers; returns false on a malformed header block.
bool readPartHeaders(const std::string &block, FormField &field)
{
    bool named = false;
    std::size_t start = 0;
    while (start < block.size()) {
        auto end = block.find("\r\n", start);
        if (end == std::string::npos)
            end = block.size();
        const std::string line = block.substr(start, end - start);
        // After the last line this lands past the end of the block, which ends the loop.
        start = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        // Other headers are passed over, but they still need a name and a colon to get this far.
        if (lower(trim(line.substr(0, colon))) != "content-disposition")
            continue;
        const std::string value = line.substr(colon + 1);
        if (lower(trim(parameters(value).front())) != "form-data")
            return false;
        const auto name = parameter(value, "name");
        if (!name)
            return false;
        field.name = *name;
        // An empty filename still marks the part as a file.
        field.isFile = parameter(value, "filename").has_value();
        named = true;
    }
    return named;
}

} // namespace

std::optional<std::string> formDataBoundary(const std::string &contentType)
{
    if (lower(trim(parameters(contentType).front())) != "multipart/form-data")
        return std::nullopt;
    const auto boundary = parameter(contentType, "boundary");
    // Accepts 1 to 70 characters, the last not a space.
    if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ')
        return std::nullopt;
    for (char c : *boundary)
        if (!isBoundaryCharacter(c))
            return std::nullopt;
    return boundary;
}

MultipartResult readMultipart(const std::string &contentType, const std::string &body,
                              std::size_t maxParts)
{
    MultipartResult result;
    const auto boundary = formDataBoundary(contentType);
    if (!boundary) {
        result.error = "not multipart/form-data with a valid boundary";
        return result;
    }
    const std::string dashBoundary = "--" + *boundary;
    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // preceding field's value.
    const std::string delimiter = "\r\n" + dashBoundary;
    // The first delimiter opens the body or follows a preamble line.
    std::size_t at = 0;
    if (body.compare(0, dashBoundary.size(), dashBoundary) == 0) {
        at = dashBoundary.size();
    } else {
        const auto first = body.find(delimiter);
        if (first == std::string::npos) {
            result.error = "no opening delimiter";
            return result;
        }
        at = first + delimiter.size();
    }
    for (;;) {
        // `at` never exceeds body.size() here, so compare cannot throw; at the very end it
        // compares an empty string and fails.
        if (body.compare(at, 2, "--") == 0)
            return result; // closing delimiter; the epilogue is ignored
        // Transport padding, then the line break that ends the delimiter line.
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t'))
            ++at;
        // Also stops a longer token that merely starts with the boundary: with boundary abc, a
        // line --abcd fails here.
        if (body.compare(at, 2, "\r\n") != 0) {
            result.error = "delimiter line not ended by CRLF";
            break;
        }
        at += 2;
        // Tested after the closing delimiter, so a form of exactly maxParts parts is accepted.
        if (result.fields.size() >= maxParts) {
            result.error = "too many parts";
            break;
        }
        FormField field;
        std::size_t contentStart = 0;
        // Without this test the search below could take a blank line inside the content for the
        // end of the headers.
        if (body.compare(at, 2, "\r\n") == 0) {
            result.error = "part without headers";
            break;
        }
        const auto headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos ||
            !readPartHeaders(body.substr(at, headersEnd - at), field)) {
            result.error = "malformed part headers";
            break;
        }
        contentStart = headersEnd + 4;
        // An empty value still needs its own line break before the delimiter, after the blank line
        // that ends the headers.
        const auto next = body.find(delimiter, contentStart);
        if (next == std::string::npos) {
            result.error = "part not closed by a delimiter";
            break;
        }
        field.value = body.substr(contentStart, next - contentStart);
        result.fields.push_back(std::move(field));
        at = next + delimiter.size();
    }
    // Reached by the breaks above, which have all set an error; parts already read are discarded.
    result.fields.clear();
    return result;
}
