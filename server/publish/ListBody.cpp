/*
 * Turns a version's rows into the JSON text of the list answer, its keys kept in the order written
 * here, and deflates such a text in memory into its gzip form, throwing when zlib fails.
 */
#include "publish/ListBody.h"

#include "http/JsonText.h"

#include <stdexcept>
#include <zlib.h>

std::string buildListBody(std::int64_t version, const std::vector<InsurerRow> &rows)
{
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const InsurerRow &row : rows)
        data.push_back(nlohmann::ordered_json{{"name", row.name},
                                              {"phone", row.phone},
                                              {"logo", row.logo},
                                              {"treatment", row.treatment}});
    const nlohmann::ordered_json body = {{"result", {{"data_version", version}, {"data", data}}}};
    return jsonText(body);
}

std::string gzipListBody(const std::string &body)
{
    z_stream stream{};
    // 15 window bits plus 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("zlib could not start compressing");
    // deflateBound is the worst case for this size, so one Z_FINISH call can end the stream;
    // another status is a failure.
    std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // Read before deflateEnd, which must run on the failing path too.
    const std::size_t written = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("zlib could not compress the list");
    out.resize(written);
    return out;
}
