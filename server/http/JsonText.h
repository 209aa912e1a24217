#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The one way the server writes JSON: a string that is not valid UTF-8 (a
// decoder's message, a database value, a client's text) gets U+FFFD for its
// bad bytes instead of an exception.
std::string jsonText(const nlohmann::json &value);
std::string jsonText(const nlohmann::ordered_json &value);
