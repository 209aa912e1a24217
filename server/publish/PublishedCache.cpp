/*
 * Keeps the newest published list ready to send, as whole bodies and header lines, along with
 * logos asked for under it. A refresh queries and builds outside the lock, then swaps the version
 * and empties the logos in one locked step. A logo is looked up in memory, then read from the
 * database, then remembered under the version number noted before that read. What is handed out is
 * shared and constant, so readers need no lock once they hold it.
 */
#include "publish/PublishedCache.h"

#include "http/Log.h"
#include "publish/ListBody.h"
#include "store/Connection.h"

#include <ctime>

namespace {

constexpr std::size_t maxCachedLogos = 20000;

// Gives 0 for a text that does not parse; httpDateOf turns that into an empty string and formOf
// then writes no Last-Modified line. timegm reads the fields as UTC, where mktime would apply the
// local zone.
std::time_t secondsOf(const std::string &isoTime)
{
    std::tm parsed{};
    if (!strptime(isoTime.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed))
        return 0;
    return timegm(&parsed);
}

std::string httpDateOf(std::time_t seconds)
{
    if (seconds == 0)
        return std::string();
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

ServedForm formOf(std::string body, std::string etag, const char *encoding,
                  const std::string &lastModified)
{
    ServedForm form;
    form.body = std::make_shared<const std::string>(std::move(body));
    form.etag = std::move(etag);
    // Both forms and the 304 name the one field they vary on; caches may
    // keep the answer but must ask again (cheaply, by tag) each time.
    const std::string validators = "ETag: " + form.etag +
                                   "\r\nCache-Control: public, no-cache\r\n"
                                   "Vary: Accept-Encoding\r\n";
    std::string fields = "Content-Type: application/json; charset=utf-8\r\n";
    if (encoding)
        fields += std::string("Content-Encoding: ") + encoding + "\r\n";
    if (!lastModified.empty())
        fields += "Last-Modified: " + lastModified + "\r\n";
    form.fields = std::make_shared<const std::string>(fields + validators);
    form.notModifiedFields = std::make_shared<const std::string>(validators);
    return form;
}

} // namespace

std::shared_ptr<const ServedVersion> PublishedCache::version() const
{
    // The copied pointer keeps its version alive for the caller, even if a refresh replaces it
    // meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

bool PublishedCache::refresh(Connection &db)
{
    const auto newest = db.query("SELECT MAX(number) FROM versions");
    const std::int64_t number = newest.empty() ? 0 : newest.front().integer(0);
    {
        // Locked only for the comparison, so that the queries hold up no reader.
        std::lock_guard<std::mutex> lock(mutex_);
        if (number == 0 || (version_ && version_->number == number))
            return false;
    }
    const auto rows = db.query(
        "SELECT number, body, etag, published_at, body_gzip FROM versions WHERE number = ?",
        {number});
    if (rows.empty())
        return false;
    const Row &row = rows.front();
    auto served = std::make_shared<ServedVersion>();
    served->number = row.integer(0);
    served->modifiedAt = secondsOf(row.text(3));
    served->lastModified = httpDateOf(served->modifiedAt);
    std::string body = row.text(1);
    // Must come before body is moved into the plain form below.
    std::string gzipped = row.isNull(4) ? gzipListBody(body) : row.text(4);
    // The cut below takes off the closing quote, so the stored tag must end with one.
    const std::string etag = row.text(2);
    // The gzip form's tag: the plain one with a suffix inside the quotes.
    const std::string gzipEtag = etag.substr(0, etag.size() - 1) + "-gzip\"";
    served->plain = formOf(std::move(body), etag, nullptr, served->lastModified);
    served->gzip = formOf(std::move(gzipped), gzipEtag, "gzip", served->lastModified);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Two refreshes may race (the watcher and an approval): never go back.
        if (version_ && version_->number >= served->number)
            return false;
        // Swapped under the same lock as the clearing, so rememberLogo never finds the new version
        // beside the old logos.
        version_ = served;
        logos_.clear(); // a publish may change pictures
    }
    logLine("perlane.publish", "serving data version " + std::to_string(number));
    return true;
}

std::shared_ptr<const ServedLogo> PublishedCache::cachedLogo(const std::string &name,
                                                             bool &known) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = logos_.find(name);
    // A stored null is an entry too: it says the database has no such logo and spares asking
    // again.
    known = found != logos_.end();
    return known ? found->second : nullptr;
}

void PublishedCache::rememberLogo(const std::string &name, std::shared_ptr<const ServedLogo> logo,
                                  std::int64_t readUnderVersion)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, a logo read under version 7 arrives after refresh has moved to 8 and cleared
    // the map: kept, the old picture could be served until the next clearing.
    if (!version_ || version_->number != readUnderVersion)
        return; // read before a publish: it may be stale

    if (logos_.size() >= maxCachedLogos)
        logos_.clear(); // unknown names asked in a flood must not grow memory
    logos_[name] = std::move(logo);
}

std::shared_ptr<const ServedLogo> PublishedCache::loadLogo(Connection &db, const std::string &name)
{
    const auto rows =
        db.query("SELECT content_type, data, sha256 FROM published_logos WHERE name = ?", {name});
    if (rows.empty())
        return nullptr;
    auto logo = std::make_shared<ServedLogo>();
    logo->contentType = rows.front().text(0);
    logo->bytes = std::make_shared<const std::string>(rows.front().text(1));
    logo->etag = "\"" + rows.front().text(2).substr(0, 32) + "\"";
    return logo;
}
