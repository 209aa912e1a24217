#pragma once

#include "http/Message.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The management page: its files, read once at start-up and kept in memory.
// Every file but index.html is served under a name that carries a digest of
// its content (/static/main.3f2a91c0.js), with a year of caching; index.html
// names them so and is never cached, so that a new release is picked up at
// the next load and never mixed with the old one.
// The page's scripts are ES modules: their relative imports ("./api.js") are
// rewritten to the digest names too, dependencies first, so that a module's
// digest covers the names of what it imports and a changed dependency gives
// its importers new names as well.
class StaticFiles
{
public:
    // Reads every regular file of `folder` (and of its sub-folders), plus the
    // chart library at `chartLibrary`, served as static/chart.js. A missing
    // folder leaves the page out (the API still works); a missing chart
    // library leaves the plots out. Throws std::runtime_error when a script
    // of the page imports a module the folder does not hold, or when modules
    // import each other in a cycle.
    static StaticFiles load(const std::string &folder, const std::string &chartLibrary);

    bool hasPage() const { return !index_.empty(); }
    // The page itself, for "/".
    Response index() const;
    // A file under its digest name ("/static/main.3f2a91c0.js"), or 404.
    Response file(const std::string &path) const;
    // The digest name of `name` ("main.js" -> "/static/main.3f2a91c0.js"), or "".
    std::string servedName(const std::string &name) const;

    static std::string contentTypeOf(const std::string &name);

private:
    struct File
    {
        std::string contentType;
        std::shared_ptr<const std::string> bytes;
    };
    void add(const std::string &name, std::string bytes);
    // Adds `name` from `sources` after the modules it imports; `placing`
    // holds the modules whose imports are being placed, to find cycles.
    void place(const std::string &name, const std::map<std::string, std::string> &sources,
               std::vector<std::string> &placing);

    std::map<std::string, std::string> servedNames_; // "main.js" -> "/static/main.<digest>.js"
    std::map<std::string, File> files_;              // by served name
    std::string index_;
};
