/*
 * Reads and writes the tab-separated data file. parseTsv collects errors line by line and goes on,
 * so one pass reports the bad lines together with the usable rows; callers must look at errors
 * before using rows. Only the shape is checked here, while the content of a row is left to
 * rowProblem.
 */
#include "publish/Tsv.h"

#include <cstdlib>
#include <sstream>

namespace {

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        // On the last field tab is npos, and substr cuts the huge length at the end of the line.
        // Empty fields are kept: "a\t\tb" gives three parts.
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return parts;
        start = tab + 1;
    }
}

bool isWholeNumber(const std::string &text)
{
    // Nine digits at most, so the conversion in parseTsv cannot overflow. Signs and blanks are
    // refused.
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
    std::istringstream lines(text);
    std::string line;
    std::size_t number = 0;
    while (std::getline(lines, line)) {
        // Counts blank and comment lines too, so that the number matches what a text editor shows.
        ++number;
        // Files with Windows line ends leave a carriage return, which would make the last field
        // "1\r" and fail the number test.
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
        parsed.rows.push_back({parts[0], parts[1], parts[2], std::atoll(parts[3].c_str())});
    }
    return parsed;
}

std::string formatTsv(const std::vector<InsurerRow> &rows)
{
    // The heading starts with "#", so parseTsv skips it. Fields are written without escaping and
    // must hold no tab or line break.
    std::string text = "# name\tphone\tlogo\ttreatment\n";
    for (const InsurerRow &row : rows)
        text += row.name + "\t" + row.phone + "\t" + row.logo + "\t" +
                std::to_string(row.treatment) + "\n";
    return text;
}
