// libFuzzer target for what the server reads from untrusted bytes: the
// multipart reader and the usage report's rules, the percent-decoding of
// logo paths and the logo-name and folding rules. The input is a
// Content-Type value, a line break, then the body (or path).
#include "http/PercentDecoding.h"
#include "publish/TextRules.h"
#include "reports/MultipartReader.h"
#include "reports/UsageReport.h"

#include <cstdint>
#include <cstdlib>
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
    return 0;
}
