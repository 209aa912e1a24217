/*
 * Judges a list of insurers before it replaces the published one. Each row is first checked on its
 * own, where the first problem found ends its checks; then names are compared across the list, and
 * the row count with the published one. The findings gather in a single report, so one run shows
 * the problems of all rows. The subject given to each finding lets a second report, made from the
 * published list, tell old problems from new ones.
 */
#include "publish/PublishChecks.h"

#include "publish/TextRules.h"

#include <map>
#include <set>

namespace {

// `about`: the values the issue is about (a name, a name and its logo),
// which make its subject with its code.
CheckIssue issue(std::size_t row, bool blocking, const std::string &code,
                 const std::string &message, const std::vector<std::string> &about = {})
{
    // Row 0 gives no prefix: rowProblem does not know its row's place, and checkList numbers the
    // message later.
    const std::string where = row ? "Ligne " + std::to_string(row) + " : " : std::string();
    // The 0x1F separator keeps the values apart, so that "ab" with "c" and "a" with "bc" give two
    // subjects. The row number stays out, so a row that only moves keeps its subject.
    std::string subject = code;
    for (const std::string &value : about)
        subject += '\x1f' + value;
    return CheckIssue{row, blocking, code, where + message, subject, false};
}

std::string quoted(const std::string &text)
{
    return "« " + TextRules::visibleForm(text) + " »";
}

void checkDuplicates(const std::vector<InsurerRow> &rows, CheckReport &report)
{
    std::map<std::string, std::size_t> exact;
    std::map<std::string, std::size_t> folded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t line = i + 1;
        const auto seen = exact.emplace(rows[i].name, line);
        if (!seen.second) {
            report.issues.push_back(issue(line, true, "duplicate_name",
                                          "le nom " + quoted(rows[i].name) + " figure déjà ligne " +
                                              std::to_string(seen.first->second) + ".",
                                          {rows[i].name}));
            // An exact repeat would also share the folded key; one finding is enough.
            continue;
        }
        const std::string key = TextRules::fold(rows[i].name);
        const auto similar = folded.emplace(key, line);
        // Names made only of ASCII punctuation fold to an empty key and would all seem alike.
        if (!similar.second && !key.empty())
            report.issues.push_back(
                issue(line, false, "similar_name",
                      "le nom " + quoted(rows[i].name) + " se confond à la recherche avec " +
                          quoted(rows[similar.first->second - 1].name) + " (ligne " +
                          std::to_string(similar.first->second) + ").",
                      {rows[i].name}));
    }
}

} // namespace

bool CheckReport::blocked() const
{
    for (const CheckIssue &found : issues)
        if (found.blocking)
            return true;
    return false;
}

// The order of the tests matters: the later ones count and search characters, which means little
// until the bytes are known to be UTF-8. Only the first problem is returned, with row 0.
std::optional<CheckIssue> rowProblem(const InsurerRow &row)
{
    using namespace TextRules;
    for (const std::string *field : {&row.name, &row.phone, &row.logo})
        if (!isValidUtf8(*field) || hasControlCharacter(*field))
            return issue(0, true, "bad_text",
                         "un champ contient un caractère de contrôle ou n'est pas de l'UTF-8.",
                         {row.name, row.phone, row.logo});
    const std::pair<const std::string *, const char *> named[] = {{&row.name, "le nom "},
                                                                  {&row.logo, "le nom du logo "}};
    for (const auto &field : named)
        if (const long found = invisibleCharacter(*field.first); found >= 0)
            return issue(0, true, "invisible_character",
                         field.second + quoted(*field.first) +
                             " contient un caractère invisible ou qui change le sens du texte (" +
                             codePointName(found) + ") : retirez-le.",
                         {*field.first});
    if (trimmed(row.name).empty())
        return issue(0, true, "empty_name", "le nom est vide.", {row.name});
    if (characterCount(row.name) > maxNameCharacters)
        return issue(0, true, "name_too_long",
                     "le nom dépasse " + std::to_string(maxNameCharacters) + " caractères.",
                     {row.name});
    if (characterCount(row.phone) > maxPhoneCharacters)
        return issue(0, true, "phone_too_long",
                     "le téléphone dépasse " + std::to_string(maxPhoneCharacters) + " caractères.",
                     {row.name, row.phone});
    if (row.treatment < 0 || row.treatment > 2)
        return issue(0, true, "bad_treatment",
                     "la prise en charge doit valoir 0 (variable), 1 (prise en charge) ou 2 "
                     "(non prise en charge).",
                     {row.name, std::to_string(row.treatment)});
    if (row.logo.empty())
        return issue(0, true, "empty_logo",
                     "le nom du logo est vide (« nothing.jpg » pour aucun logo).", {row.name});
    if (characterCount(row.logo) > maxLogoNameCharacters || !isAcceptedLogoName(row.logo))
        return issue(0, true, "bad_logo_name",
                     "le nom du logo " + quoted(row.logo) +
                         " serait refusé par le widget (séparateur, « .. », caractère ou nom "
                         "réservé de Windows).",
                     {row.logo});
    return std::nullopt;
}

CheckReport checkList(const std::vector<InsurerRow> &rows, std::size_t publishedRowCount,
                      const std::function<bool(const std::string &)> &logoStored)
{
    CheckReport report;
    if (rows.empty())
        report.issues.push_back(issue(0, true, "empty_list", "La liste est vide."));
    if (rows.size() > maxRows)
        report.issues.push_back(issue(0, true, "too_many_rows",
                                      "La liste dépasse " + std::to_string(maxRows) + " lignes."));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto problem = rowProblem(rows[i])) {
            // The finding was made with row 0, so its number and prefix are set here. The row's
            // logo is then not looked up: logoStored is asked only about names that passed.
            problem->row = i + 1;
            problem->message = "Ligne " + std::to_string(i + 1) + " : " + problem->message;
            report.issues.push_back(*problem);
            continue;
        }
        if (!TextRules::standsForNoLogo(rows[i].logo) && !logoStored(rows[i].logo))
            report.issues.push_back(issue(i + 1, false, "missing_logo",
                                          "le logo " + quoted(rows[i].logo) +
                                              " n'est pas chargé : le comptoir affichera un "
                                              "carré blanc.",
                                          {rows[i].name, rows[i].logo}));
    }
    // Runs over every row, those refused above included, so a row can have both kinds of finding.
    checkDuplicates(rows, report);
    // Whole numbers avoid rounding: from 100 published rows, 90 compare as 900 < 900 and pass,
    // while 89 compare as 890 < 900 and need confirming. The finding itself does not block; the
    // flag carries the demand.
    if (publishedRowCount > 0 && rows.size() * 10 < publishedRowCount * 9) {
        report.needsDropConfirmation = true;
        report.issues.push_back(issue(
            0, false, "large_drop",
            "La liste passe de " + std::to_string(publishedRowCount) + " à " +
                std::to_string(rows.size()) +
                " lignes : plus d'un dixième des lignes disparaît, la publication demande une "
                "confirmation."));
    }
    return report;
}

void markInherited(CheckReport &report, const CheckReport &published)
{
    std::set<std::string> before;
    for (const CheckIssue &found : published.issues)
        before.insert(found.subject);
    // Matches by subject alone, without counting: two findings with one subject are both inherited
    // if the published list had it once. blocked() does not look at this mark.
    for (CheckIssue &found : report.issues)
        found.inherited = before.count(found.subject) > 0;
}
