#pragma once

#include "publish/InsurerRow.h"

#include <string>
#include <vector>

// The data file's format: one insurer a line, name, phone, logo and coverage
// code separated by tabs; lines starting with "#" are comments.
struct TsvParse
{
    std::vector<InsurerRow> rows;
    std::vector<std::string> errors; // French, "Ligne N : ..."
};

TsvParse parseTsv(const std::string &text);
std::string formatTsv(const std::vector<InsurerRow> &rows);
