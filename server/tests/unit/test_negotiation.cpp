// Which form of the list a request gets (Accept-Encoding), whether it already
// holds it (If-None-Match, If-Modified-Since), and the gzip form itself.
#include "http/Negotiation.h"
#include "publish/ListBody.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// Keeps the fields in order and keeps repeated names, so a test can send one header twice; an
// empty list gives a request without headers.
Request withFields(std::vector<std::pair<std::string, std::string>> fields)
{
    Request request;
    request.method = "GET";
    request.headers = std::move(fields);
    return request;
}

Request with(const std::string &name, const std::string &value)
{
    return withFields({{name, value}});
}

TEST(AcceptEncoding, ChoosesTheFormTheClientPrefers)
{
    // A missing weight counts as 1, and "*" stands for codings not named. In "br;q=1.0,
    // gzip;q=0.8, *;q=0.1" gzip has 0.8 against 0.1 for the plain form, so gzip wins. In "*;q=0.5,
    // identity" gzip gets 0.5 from the star against 1, so the plain form wins.
    const struct
    {
        const char *field;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"deflate, br", false},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {"identity", false},
        {"", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip; q=0", false},
        {"gzip;Q=0", false},
        {"gzip ; q=0.001", true},
        {"gzip;q=1.000", true},
        {"gzip;q=0.5", true}, // the plain form unlisted weighs least
        {"*", true},
        {"*;q=0", false},
        {"gzip;q=0, *", false}, // named beats "*"
        {"*;q=0.5, identity", false},
        {"*;q=0.5", true}, // equal weights: gzip
        {"gzip;q=0.5, identity;q=0.8", false},
        {"gzip;q=0.8, identity;q=0.8", true},
        {"identity;q=0, gzip", true},
        {"identity;q=0", false}, // nothing acceptable: the plain form all the same
        {"gzip;q=1.5", false},   // malformed weights say nothing
        {"gzip;q=abc", false},
        {"gzip;q=0.1234", false},
        {"gzip;q=", false},
        {"gzip;level=1", true},
        {"gzipx, xgzip", false},
        {" ,, gzip ,", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Negotiation::wantsGzip(with("accept-encoding", c.field)), c.gzip)
            << "Accept-Encoding: " << c.field;

    // Without the field the plain form is sent, and gzip named in another header does not count.
    EXPECT_FALSE(Negotiation::wantsGzip(withFields({})));
    EXPECT_FALSE(Negotiation::wantsGzip(with("te", "gzip")));
    // Repeated fields are one list.
    EXPECT_TRUE(Negotiation::wantsGzip(
        withFields({{"accept-encoding", "br"}, {"accept-encoding", "gzip"}})));
    // Joined, the two fields weigh gzip at 0.2 and the plain form at 1. Reading the first field
    // alone would wrongly choose gzip.
    EXPECT_FALSE(Negotiation::wantsGzip(
        withFields({{"accept-encoding", "gzip;q=0.2"}, {"accept-encoding", "identity"}})));
}

TEST(IfNoneMatch, NamesATagByWeakComparison)
{
    // The quotes are part of the tag, so the comparison includes them.
    const std::string tag = "\"v21-0c3d227736ae1264\"";
    // The whole tag must match: a "-gzip" ending or one digit too few makes it another tag. A
    // comma inside quotes does not split the list, and an unreadable item is passed over up to the
    // next comma, so a good tag after it still counts.
    const struct
    {
        const char *field;
        bool names;
    } cases[] = {
        {"\"v21-0c3d227736ae1264\"", true},
        {"W/\"v21-0c3d227736ae1264\"", true},
        {"\"v20-aaaa\", \"v21-0c3d227736ae1264\"", true},
        {"\"v20-aaaa\",W/\"v21-0c3d227736ae1264\" , \"x\"", true},
        {"*", true},
        {"\"v21-0c3d227736ae1264-gzip\"", false},
        {"\"v21-0c3d227736ae126\"", false},
        {"v21-0c3d227736ae1264", false},       // unquoted: not a tag
        {"w/\"v21-0c3d227736ae1264\"", false}, // the weak mark is case-sensitive
        {"\"V21-0C3D227736AE1264\"", false},
        {"\"a,\"v21-0c3d227736ae1264\"", false}, // one tag "a,", then no tag
        {"\"a, b\", \"v21-0c3d227736ae1264\"", true},
        {"garbage, \"v21-0c3d227736ae1264\"", true},
        {"\"v21-0c3d227736ae1264", false}, // unterminated
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Negotiation::noneMatchNames(with("if-none-match", c.field), tag), c.names)
            << "If-None-Match: " << c.field;

    // The match stands in the second field, so a reader that stops at the first would fail here.
    EXPECT_TRUE(Negotiation::noneMatchNames(
        withFields({{"if-none-match", "\"old\""}, {"if-none-match", tag}}), tag));
    EXPECT_FALSE(Negotiation::noneMatchNames(withFields({}), tag));
    // Presence is asked here, not content: an empty field is present although it names no tag.
    EXPECT_TRUE(Negotiation::hasNoneMatch(with("if-none-match", "")));
    EXPECT_FALSE(Negotiation::hasNoneMatch(with("if-match", tag)));
}

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse)
{
    const std::time_t expected = 784111777; // 1994-11-06 08:49:37 UTC
    // The current form, the older one with a two-digit year (94 is read as 1994), and the C
    // asctime form, whose one-digit day is padded with a space.
    for (const char *text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(Negotiation::parseHttpDate(text), std::optional<std::time_t>(expected)) << text;
    // 2026 begins at 1767225600; 350 full days of 86400 seconds and 86399 seconds more give
    // 1797551999.
    EXPECT_EQ(Negotiation::parseHttpDate("Thu, 17 Dec 2026 23:59:59 GMT"),
              std::optional<std::time_t>(1797551999));

    // Near misses, such as no zone, a zone other than GMT, a one-digit day, hour 24, a day the
    // month does not have, trailing text, or a four-digit year in the dashed form. Reading is
    // strict: nothing is repaired or rolled over into the next day or month.
    for (const char *text :
         {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT junk",
          "1994-11-06T08:49:37Z", "784111777", "Sunday, 06-Nov-1994 08:49:37 GMT"})
        EXPECT_FALSE(Negotiation::parseHttpDate(text)) << text;
}

TEST(IfModifiedSince, AtOrAfterTheVersionsDate)
{
    // The same instant as 08:49:37 in the dates below, so they test equal, one second later and
    // one second earlier.
    const std::time_t published = 784111777;
    const auto since = [&](const std::string &value) {
        return Negotiation::notModifiedSince(with("if-modified-since", value), published);
    };
    EXPECT_TRUE(since("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_TRUE(since("Sun, 06 Nov 1994 08:49:38 GMT"));
    EXPECT_FALSE(since("Sun, 06 Nov 1994 08:49:36 GMT"));
    // A date that cannot be read must not count as "not modified", or the client would be told to
    // keep a copy it may not have.
    EXPECT_FALSE(since("not a date"));
    EXPECT_FALSE(Negotiation::notModifiedSince(withFields({}), published));
    // Two fields: ignored.
    EXPECT_FALSE(Negotiation::notModifiedSince(
        withFields({{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"},
                    {"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
        published));
}

// Unpacks a gzip body in one call. The checks are EXPECT because gtest's ASSERT macros only work
// in functions that return void.
std::string inflated(const std::string &gzipped)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK); // gzip wrapper only
    // Room for 1 MiB: a longer text would not reach Z_STREAM_END and the check below would fail.
    std::string out(1 << 20, '\0');
    // zlib declares next_in without const, but inflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gzipped.data()));
    stream.avail_in = static_cast<uInt>(gzipped.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u); // nothing after the gzip member
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

TEST(GzipForm, InflatesToTheSameBytesAndIsTheSameEachTime)
{
    std::vector<InsurerRow> rows;
    // The rows are much alike and the logo names repeat after 40, which gives the compressor
    // enough to get below the one fifth checked further down.
    for (int i = 0; i < 700; ++i)
        rows.push_back({"MUTUELLE " + std::to_string(i) + " é", "04 78 00 00 17",
                        "logo" + std::to_string(i % 40) + ".png", i % 3});
    const std::string body = buildListBody(21, rows);
    const std::string gzipped = gzipListBody(body);
    // The two bytes that open every gzip stream.
    EXPECT_EQ(gzipped.substr(0, 2), std::string("\x1f\x8b"));
    EXPECT_EQ(inflated(gzipped), body);
    // A gzip header has a field for a modification time; a clock value there would make equal
    // lists differ from one call to the next.
    EXPECT_EQ(gzipListBody(body), gzipped);
    EXPECT_LT(gzipped.size(), body.size() / 5);
    // An empty body still becomes a complete gzip member, which unpacks to nothing.
    EXPECT_EQ(inflated(gzipListBody(std::string())), std::string());
}

} // namespace
