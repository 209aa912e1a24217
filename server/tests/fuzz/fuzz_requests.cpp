// libFuzzer target for what the server reads from untrusted bytes: the
// multipart reader and the usage report's rules, the percent-decoding of
// logo paths and the logo-name and folding rules, and the list's
// Accept-Encoding, If-None-Match and If-Modified-Since readers, and the
// installer's Range reader. The input is
// a Content-Type value (also read as those three fields), a line break, then
// the body (or path).
#include "http/ByteRange.h"
#include "http/Negotiation.h"
#include "http/PercentDecoding.h"
#include "publish/TextRules.h"
#include "reports/MultipartReader.h"
#include "reports/UsageReport.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const auto newline = input.find('\n');
    const std::string contentType = input.substr(0, newline);
    const std::string body =
        newline == std::string::npos ? std::string() : input.substr(newline + 1);

    const MultipartResult multipart = readMultipart(contentType, body);
    // A refused body yields no field; an accepted one only fields inside the body.
    if (!multipart.ok() && !multipart.fields.empty())
        std::abort();
    for (const FormField &field : multipart.fields)
        if (field.value.size() > body.size())
            std::abort();
    const ReportParse report = parseUsageReport(contentType, body);
    if (report.report && (report.report->uuid.size() != 38 || !report.error.empty()))
        std::abort();

    if (const auto decoded = decodePercentOnce(body)) {
        if (decoded->size() > body.size())
            std::abort();
        if (TextRules::isAcceptedLogoName(*decoded) &&
            (decoded->find('/') != std::string::npos || *decoded == ".." ||
             decoded->find('\0') != std::string::npos))
            std::abort();
    }
    TextRules::fold(body);

    Request request;
    request.headers = {{"accept-encoding", contentType},
                       {"if-none-match", contentType},
                       {"if-modified-since", contentType}};
    Negotiation::wantsGzip(request);
    Negotiation::noneMatchNames(request, "\"v21-0c3d227736ae1264\"");
    // A date read once reads the same when written in the preferred form.
    if (const auto date = Negotiation::parseHttpDate(contentType)) {
        std::tm utc{};
        if (gmtime_r(&*date, &utc)) {
            char text[64];
            std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
            if (Negotiation::parseHttpDate(text) != date)
                std::abort();
        }
    }
    // A part lies inside the resource and is never empty.
    const ByteRange range = ByteRange::parse(contentType, body.size());
    if (range.kind == ByteRange::Kind::Part && (range.length == 0 || range.first >= body.size() ||
                                                range.length > body.size() - range.first))
        std::abort();
    return 0;
}
