#pragma once

#include "publish/InsurerRow.h"

#include <cstdint>
#include <string>
#include <vector>

// The answer to GET /m/vormelperlane for one version, built once when the
// version is published:
// {"result":{"data_version":N,"data":[{"name","phone","logo","treatment"},...]}}
std::string buildListBody(std::int64_t version, const std::vector<InsurerRow> &rows);

// The gzip form of a list answer, made once per version at zlib's best
// level (no name, no time in its header: the same bytes give the same form).
std::string gzipListBody(const std::string &body);
