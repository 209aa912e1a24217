/*
 * Loads the page folder into memory once and answers requests from there, without going back to
 * the disk. Loading lists the files, reads each one and stores it under an address made from its
 * name and a digest of its bytes. One map leads from plain name to address, another from address
 * to type and content. The references in index.html are rewritten last, because they need the
 * address of each stored file, the chart library included.
 */
#include "web/StaticFiles.h"

#include "http/Log.h"

#include <dirent.h>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

// Returns false when the file cannot be opened. An empty file still counts as read and gives empty
// bytes.
bool readFile(const std::string &path, std::string &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    bytes = text.str();
    return true;
}

bool isFolder(const std::string &path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Relative names of the regular files under `folder`, sub-folders included.
void listFiles(const std::string &folder, const std::string &prefix,
               std::vector<std::string> &names)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Skips "." and "..", which would make the recursion endless, and with them hidden files
        // and folders.
        if (name.empty() || name[0] == '.')
            continue;
        const std::string path = folder + "/" + name;
        if (isFolder(path))
            listFiles(path, prefix + name + "/", names);
        else
            names.push_back(prefix + name);
    }
    ::closedir(dir);
}

// Hashes without a key and keeps the first 12 hexadecimal digits, which is 48 bits of the digest.
std::string digestOf(const std::string &bytes)
{
    unsigned char digest[crypto_generichash_BYTES_MIN];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size(), nullptr, 0);
    // Two digits for each byte, plus the closing zero that sodium_bin2hex writes.
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex).substr(0, 12);
}

// The search resumes behind the inserted text, so a replacement that contains the token is not
// replaced again. The token must not be empty, as an empty one matches at every position.
void replaceAll(std::string &text, const std::string &token, const std::string &with)
{
    for (auto at = text.find(token); at != std::string::npos;
         at = text.find(token, at + with.size()))
        text.replace(at, token.size(), with);
}

} // namespace

std::string StaticFiles::contentTypeOf(const std::string &name)
{
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"jpg", "image/jpeg"},
        {"ico", "image/x-icon"},
        {"txt", "text/plain; charset=utf-8"}};
    // The suffix is compared with its case, so "a.PNG" gets the general binary type, as does a
    // name without a dot.
    const auto dot = name.rfind('.');
    const auto found = types.find(dot == std::string::npos ? "" : name.substr(dot + 1));
    return found == types.end() ? "application/octet-stream" : found->second;
}

void StaticFiles::add(const std::string &name, std::string bytes)
{
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    // A dot counts as the start of a suffix only in the last path part: "img/a.png" becomes
    // "/static/img/a.DIGEST.png", but "v1.2/readme" becomes "/static/v1.2/readme.DIGEST".
    const bool hasSuffix = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    // The digest must be taken before the bytes are moved into the map below.
    const std::string digest = digestOf(bytes);
    const std::string served =
        "/static/" +
        (hasSuffix ? name.substr(0, dot) + "." + digest + name.substr(dot) : name + "." + digest);
    servedNames_[name] = served;
    files_[served] =
        File{contentTypeOf(name), std::make_shared<const std::string>(std::move(bytes))};
}

StaticFiles StaticFiles::load(const std::string &folder, const std::string &chartLibrary)
{
    StaticFiles files;
    if (!isFolder(folder)) {
        logLine("perlane.web", "no page folder at " + folder + ": the management page is off");
        return files;
    }
    std::vector<std::string> names;
    listFiles(folder, "", names);
    std::string index;
    for (const std::string &name : names) {
        std::string bytes;
        if (!readFile(folder + "/" + name, bytes))
            continue;
        // Names are relative to the folder, so an index.html in a sub-folder is stored like an
        // ordinary file.
        if (name == "index.html")
            index = std::move(bytes);
        else
            files.add(name, std::move(bytes));
    }
    std::string chart;
    // Added after the folder's files, so this library takes over the name if the folder holds a
    // chart.js too.
    if (readFile(chartLibrary, chart))
        files.add("chart.js", std::move(chart));
    else
        logLine("perlane.web", "no chart library at " + chartLibrary + ": the page has no plots");
    // The page names its files "static/NAME"; it gets their digest names.
    for (const auto &entry : files.servedNames_)
        replaceAll(index, "\"static/" + entry.first + "\"", "\"" + entry.second + "\"");
    // Stays empty when the folder has no index.html; index() then answers 404 while file() still
    // serves the rest.
    files.index_ = std::move(index);
    return files;
}

Response StaticFiles::index() const
{
    if (index_.empty())
        return Response::text(404, "Page de gestion non installée.\n");
    return Response::text(200, index_, "text/html; charset=utf-8");
}

Response StaticFiles::file(const std::string &path) const
{
    const auto found = files_.find(path);
    if (found == files_.end())
        return Response::empty(404);
    Response response;
    response.status = 200;
    response.body = found->second.bytes;
    response.setHeader("Content-Type", found->second.contentType);
    // The year of caching (31536000 seconds) holds because changed content gets another address.
    response.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    return response;
}

std::string StaticFiles::servedName(const std::string &name) const
{
    const auto found = servedNames_.find(name);
    return found == servedNames_.end() ? std::string() : found->second;
}
