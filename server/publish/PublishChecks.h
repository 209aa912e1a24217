#pragma once

#include "publish/InsurerRow.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Limits of what the widget accepts in a list.
constexpr std::size_t maxRows = 100000;
constexpr std::size_t maxNameCharacters = 300;
constexpr std::size_t maxPhoneCharacters = 40;
constexpr std::size_t maxLogoNameCharacters = 200;

struct CheckIssue
{
    std::size_t row = 0; // 1-based; 0 for the list as a whole
    bool blocking = false;
    std::string code;
    std::string message; // French, shown to the data team
    // What the issue is about, free of line numbers (its code, the row's
    // name and logo): the same issue in another list has the same subject.
    std::string subject;
    // Already there in the published version: not brought by the draft.
    bool inherited = false;
};

struct CheckReport
{
    std::vector<CheckIssue> issues;
    // The list drops more than a tenth of the published rows: publishing it
    // needs an explicit confirmation.
    bool needsDropConfirmation = false;
    bool blocked() const;
};

// What is wrong with one row on its own, or nothing. Used when a row is
// edited or imported and again before publishing. A message that quotes a
// name shows its invisible characters written out (TextRules::visibleForm).
std::optional<CheckIssue> rowProblem(const InsurerRow &row);

// Every check before publishing `rows` in place of a list of
// `publishedRowCount` rows. `logoStored` tells whether a logo name has a
// stored picture.
CheckReport checkList(const std::vector<InsurerRow> &rows, std::size_t publishedRowCount,
                      const std::function<bool(const std::string &)> &logoStored);

// Marks the issues of `report` that `published` (the checks of the
// published list) already had.
void markInherited(CheckReport &report, const CheckReport &published);
