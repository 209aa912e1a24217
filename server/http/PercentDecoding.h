#pragma once

#include <optional>
#include <string>

// Decodes "%XX" escapes once; "+" stays "+" (this is a path, not a form).
// Nothing when an escape is broken ("%", "%4", "%zz"): the caller answers 400.
std::optional<std::string> decodePercentOnce(const std::string &encoded);
