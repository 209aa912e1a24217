#pragma once

#include "publish/InsurerRow.h"

#include <string>
#include <vector>

// The data file's format: one insurer a line, name, phone, logo and coverage
// code separated by tabs; lines starting with "#" are comments; a leading
// byte order mark is skipped. A spreadsheet opening an exported file must
// not run a cell as a formula: a text cell that starts with "=", "+", "-",
// "@", "'" or "#" (a comment when it starts a line) goes out behind a "'",
// which reading takes off again, so that an exported file imports as the
// same rows.
struct TsvParse
{
    std::vector<InsurerRow> rows;
    std::vector<std::string> errors; // French, "Ligne N : ..."
};

TsvParse parseTsv(const std::string &text);
std::string formatTsv(const std::vector<InsurerRow> &rows);
