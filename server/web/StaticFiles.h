#pragma once

#include "http/Message.h"

#include <map>
#include <memory>
#include <string>

// The management page: its files, read once at start-up and kept in memory.
// Every file but index.html is served under a name that carries a digest of
// its content (/static/app.3f2a91c0.js), with a year of caching; index.html
// names them so and is never cached, so that a new release is picked up at
// the next load and never mixed with the old one.
class StaticFiles
{
public:
    // Reads every regular file of `folder` (and of its sub-folders), plus the
    // chart library at `chartLibrary`, served as static/chart.js. A missing
    // folder leaves the page out (the API still works); a missing chart
    // library leaves the plots out.
    static StaticFiles load(const std::string &folder, const std::string &chartLibrary);

    bool hasPage() const { return !index_.empty(); }
    // The page itself, for "/".
    Response index() const;
    // A file under its digest name ("/static/app.3f2a91c0.js"), or 404.
    Response file(const std::string &path) const;
    // The digest name of `name` ("app.js" -> "/static/app.3f2a91c0.js"), or "".
    std::string servedName(const std::string &name) const;

    static std::string contentTypeOf(const std::string &name);

private:
    struct File
    {
        std::string contentType;
        std::shared_ptr<const std::string> bytes;
    };
    void add(const std::string &name, std::string bytes);

    std::map<std::string, std::string> servedNames_; // "app.js" -> "/static/app.<digest>.js"
    std::map<std::string, File> files_;              // by served name
    std::string index_;
};
