/*
 * Reads the insurers' TSV text into rows and writes rows back as TSV. parseTsv skips a byte order
 * mark, cuts each data line into cells and takes the guards off, collecting errors line by line
 * instead of stopping at the first. formatTsv puts the guards on, so the two have to change
 * together for an export to import unchanged.
 */
#include "publish/Tsv.h"

#include <cstdlib>
#include <sstream>

namespace {

// Empty cells count: two tabs in a row give an empty field between them, and a trailing tab adds
// an empty last one.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return parts;
        start = tab + 1;
    }
}

// What a spreadsheet would read as a formula (or this format as a comment),
// and the quote that guards it.
bool needsGuard(const std::string &cell)
{
    return !cell.empty() && std::string("=+-@'#").find(cell[0]) != std::string::npos;
}

std::string guarded(const std::string &cell)
{
    return needsGuard(cell) ? "'" + cell : cell;
}

// Takes off one quote, and only where guarded() would have put it: "'=A" becomes "=A", "''x"
// becomes "'x", while "'x" stays.
std::string unguarded(const std::string &cell)
{
    return cell.size() > 1 && cell[0] == '\'' && needsGuard(cell.substr(1)) ? cell.substr(1) : cell;
}

// Nine digits at most, so atoll cannot overflow below; a sign or a blank is refused.
bool isWholeNumber(const std::string &text)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

TsvParse parseTsv(const std::string &text)
{
    TsvParse parsed;
    static const std::string byteOrderMark = "\xEF\xBB\xBF";
    std::istringstream lines(text.compare(0, 3, byteOrderMark) == 0 ? text.substr(3) : text);
    std::string line;
    std::size_t number = 0;
    while (std::getline(lines, line)) {
        // Blank and comment lines are counted too, so errors give the file's own line numbers.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto parts = fields(line);
        const std::string where = "Ligne " + std::to_string(number) + " : ";
        if (parts.size() != 4) {
            parsed.errors.push_back(where + "4 champs séparés par des tabulations attendus, " +
                                    std::to_string(parts.size()) + " trouvés.");
            continue;
        }
        if (!isWholeNumber(parts[3])) {
            parsed.errors.push_back(where + "le code de prise en charge « " + parts[3] +
                                    " » n'est pas un nombre entier.");
            continue;
        }
        parsed.rows.push_back({unguarded(parts[0]), unguarded(parts[1]), unguarded(parts[2]),
                               std::atoll(parts[3].c_str())});
    }
    return parsed;
}

std::string formatTsv(const std::vector<InsurerRow> &rows)
{
    std::string text = "# name\tphone\tlogo\ttreatment\n";
    for (const InsurerRow &row : rows)
        text += guarded(row.name) + "\t" + guarded(row.phone) + "\t" + guarded(row.logo) + "\t" +
                std::to_string(row.treatment) + "\n";
    return text;
}
