#pragma once

#include "http/Message.h"

#include <ctime>
#include <optional>
#include <string_view>

// Content negotiation and conditional requests for an answer held in two
// forms, plain and gzip (HTTP semantics: Accept-Encoding, If-None-Match,
// If-Modified-Since). Repeated fields count as one comma-separated list.
namespace Negotiation {

// Whether the gzip form is the one to send: gzip (or its alias x-gzip) is
// acceptable with a weight above zero, named or through "*", and weighs at
// least as much as the plain form ("identity", named or through "*"; when
// neither is listed the plain form is the least preferred). No
// Accept-Encoding field, an empty one, or a malformed weight: the plain form.
// When the plain form is refused too ("identity;q=0" alone) the plain form
// is still what is sent, as nginx does.
bool wantsGzip(const Request &request);

// Whether the request has an If-None-Match field (If-Modified-Since is then
// not looked at).
bool hasNoneMatch(const Request &request);

// Whether If-None-Match names `tag` (a strong entity-tag, quotes included) by
// weak comparison (W/"x" names "x"), or is "*".
bool noneMatchNames(const Request &request, std::string_view tag);

// An HTTP date in any of the three forms a recipient must read
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"); nothing for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// Whether If-Modified-Since (exactly one field, a valid date) is at or after
// `lastModified`: the answer is then 304. Callers look at it only when
// there is no If-None-Match.
bool notModifiedSince(const Request &request, std::time_t lastModified);

} // namespace Negotiation
