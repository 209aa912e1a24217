#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Connection;

// One form of the list answer (plain or gzip): its bytes, its tag, and its
// header lines for a 200 (and HEAD) and for a 304, written as they are into
// every answer.
struct ServedForm
{
    std::shared_ptr<const std::string> body;
    std::string etag;
    std::shared_ptr<const std::string> fields;
    std::shared_ptr<const std::string> notModifiedFields;
};

// The published version as the widgets get it, held in memory: both forms
// (built at publish time and read from the database once per version; a
// version published before the gzip form was stored gets it made here, at
// load) and Last-Modified. Every process checks the database for a newer
// version a few times a second, so a publish through one process behind
// nginx is served by all of them within a second.
struct ServedVersion
{
    std::int64_t number = 0;
    ServedForm plain;
    ServedForm gzip;
    std::string lastModified; // HTTP date
    std::time_t modifiedAt = 0;
};

struct ServedLogo
{
    std::string contentType;
    std::shared_ptr<const std::string> bytes;
    std::string etag;
};

class PublishedCache
{
public:
    std::shared_ptr<const ServedVersion> version() const;
    // Loads the newest version when it is not the one held; true when it changed.
    bool refresh(Connection &db);

    // A published logo from memory: `known` is false when the database must
    // be asked; a null result with `known` true means "no such logo".
    std::shared_ptr<const ServedLogo> cachedLogo(const std::string &name, bool &known) const;
    // Keeps what was read while `readUnderVersion` was served, unless a
    // newer version has come since.
    void rememberLogo(const std::string &name, std::shared_ptr<const ServedLogo> logo,
                      std::int64_t readUnderVersion);
    static std::shared_ptr<const ServedLogo> loadLogo(Connection &db, const std::string &name);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ServedVersion> version_;
    std::map<std::string, std::shared_ptr<const ServedLogo>> logos_;
};
