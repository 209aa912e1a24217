/*
 * Loads the management page's files into memory once and serves each under a name that carries a
 * digest of its content. Since names change with content, browsers may keep the files for good.
 * For that to hold, references must follow: `load` places each script after the modules it
 * imports, writes their served names into its code and only then takes its digest. The index,
 * which keeps its plain name, is rewritten last, once every served name is known. Requests are
 * then plain lookups in the maps filled here.
 */
#include "web/StaticFiles.h"

#include "http/Log.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace {

// False only when the file can't be opened; an empty file gives true and empty `bytes`.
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

// `stat` follows links, so a link to a folder counts as one. A failed `stat` gives false, and
// `listFiles` then lists the name as a file.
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
        // Besides hidden files this skips "." and "..", without which the recursion would go round
        // in the same folders.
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

// The shortest digest, 16 bytes, makes 32 hex digits, of which the first 12 (48 bits) go into the
// name. It tells versions of a file apart and needs no key.
std::string digestOf(const std::string &bytes)
{
    unsigned char digest[crypto_generichash_BYTES_MIN];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size(), nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex).substr(0, 12);
}

// The search resumes after the inserted text, so a replacement that contains the token is not
// replaced again. `token` must not be empty, or the loop would not end.
void replaceAll(std::string &text, const std::string &token, const std::string &with)
{
    for (auto at = text.find(token); at != std::string::npos;
         at = text.find(token, at + with.size()))
        text.replace(at, token.size(), with);
}

bool isScript(const std::string &name)
{
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0;
}

// A relative module specifier in a script: where it starts, its length and its text.
struct Specifier
{
    std::size_t at;
    std::size_t length;
    std::string text;
};

// The relative specifiers of `code`'s static and dynamic imports and
// re-exports: `from "./a.js"`, `import "./a.js"`, `import("./a.js")`.
std::vector<Specifier> specifiersOf(const std::string &code)
{
    // Group 1 is the opening quote, which `\1` requires again at the end; group 2 is the path
    // without quotes, the part `place` replaces. Bare names such as "chart.js" lack the leading
    // "./" or "../" and stay as written.
    static const std::regex pattern(R"((?:\bfrom|\bimport)\s*\(?\s*(["'])(\.\.?/[^"'\n]*)\1)");
    std::vector<Specifier> found;
    for (auto match = std::sregex_iterator(code.begin(), code.end(), pattern);
         match != std::sregex_iterator(); ++match)
        found.push_back({static_cast<std::size_t>(match->position(2)),
                         static_cast<std::size_t>(match->length(2)), match->str(2)});
    return found;
}

// The page file that `specifier` names from the module `from` ("./b.js"
// from "views/a.js" is "views/b.js"), or "" when it leaves the page folder.
std::string resolve(const std::string &from, const std::string &specifier)
{
    std::vector<std::string> parts;
    // For a module at the top, `rfind` gives npos and npos + 1 is 0, so the prefix is empty. From
    // "views/a.js", "../lib/b.js" becomes "views/../lib/b.js", then "lib/b.js"; from "app.js",
    // "../b.js" finds nothing to pop and gives "".
    std::istringstream path(from.substr(0, from.rfind('/') + 1) + specifier);
    for (std::string part; std::getline(path, part, '/');) {
        if (part == "..") {
            if (parts.empty())
                return "";
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string name;
    for (const std::string &part : parts)
        name += (name.empty() ? "" : "/") + part;
    return name;
}

// Starts at the first occurrence of `again`, leaving out modules that only lead to the loop:
// main.js, a.js, b.js and again a.js give "a.js -> b.js -> a.js".
std::string cycleText(const std::vector<std::string> &placing, const std::string &again)
{
    std::string text;
    for (auto it = std::find(placing.begin(), placing.end(), again); it != placing.end(); ++it)
        text += *it + " -> ";
    return text + again;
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
    // The suffix is compared as written, so "JPG" is not "jpg"; an unlisted or absent one gives
    // the generic binary type.
    const auto dot = name.rfind('.');
    const auto found = types.find(dot == std::string::npos ? "" : name.substr(dot + 1));
    return found == types.end() ? "application/octet-stream" : found->second;
}

void StaticFiles::add(const std::string &name, std::string bytes)
{
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    // A dot in a folder's name is no suffix: "v1.2/readme" gets the digest at its end, while
    // "views/a.js" becomes "/static/views/a.DIGEST.js".
    const bool hasSuffix = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    // Must be taken before `bytes` is moved into the map below.
    const std::string digest = digestOf(bytes);
    const std::string served =
        "/static/" +
        (hasSuffix ? name.substr(0, dot) + "." + digest + name.substr(dot) : name + "." + digest);
    servedNames_[name] = served;
    files_[served] =
        File{contentTypeOf(name), std::make_shared<const std::string>(std::move(bytes))};
}

// Goes depth first through the imports. `placing` holds the modules from the starting one down to
// the current one, and `name` must be a key of `sources`.
void StaticFiles::place(const std::string &name, const std::map<std::string, std::string> &sources,
                        std::vector<std::string> &placing)
{
    if (servedNames_.count(name))
        return;
    // A cycle can't be served: each module's digest would depend on the other's served name, so
    // neither could be computed first.
    if (std::find(placing.begin(), placing.end(), name) != placing.end())
        throw std::runtime_error("the page's modules import each other in a cycle: " +
                                 cycleText(placing, name));
    const std::string &source = sources.at(name);
    if (!isScript(name)) {
        add(name, source);
        return;
    }
    placing.push_back(name);
    std::string code;
    std::size_t copied = 0;
    for (const Specifier &specifier : specifiersOf(source)) {
        const std::string target = resolve(name, specifier.text);
        // Also catches a specifier that leaves the page folder, since `resolve` then gives "",
        // which is no script.
        if (!isScript(target) || !sources.count(target))
            throw std::runtime_error("the page's module " + name + " imports \"" + specifier.text +
                                     "\", which is no module of the page");
        // The import must be placed first, as the next line needs its served name. The code before
        // the specifier is copied unchanged, quote included, and `copied` then skips the old path.
        place(target, sources, placing);
        code += source.substr(copied, specifier.at - copied) + servedNames_.at(target);
        copied = specifier.at + specifier.length;
    }
    placing.pop_back();
    // The digest covers the rewritten code, so a change in one module renames every module that
    // imports it, directly or through others. Otherwise a cached importer would keep asking for
    // the old name.
    add(name, code + source.substr(copied));
}

StaticFiles StaticFiles::load(const std::string &folder, const std::string &chartLibrary)
{
    StaticFiles files;
    // The server still runs without the folder: the object stays empty and `index` answers 404.
    if (!isFolder(folder)) {
        logLine("perlane.web", "no page folder at " + folder + ": the management page is off");
        return files;
    }
    std::vector<std::string> names;
    listFiles(folder, "", names);
    std::string index;
    std::map<std::string, std::string> sources;
    for (const std::string &name : names) {
        std::string bytes;
        // An unreadable file is left out, but a script that imports it then makes `place` throw.
        if (!readFile(folder + "/" + name, bytes))
            continue;
        // Only the top one is set aside; "views/index.html" is a file like the others.
        if (name == "index.html")
            index = std::move(bytes);
        else
            sources[name] = std::move(bytes);
    }
    std::vector<std::string> placing;
    // The order of the map doesn't matter, since a script already placed as another's import
    // returns at once.
    for (const auto &source : sources)
        files.place(source.first, sources, placing);
    std::string chart;
    // Added without `place`, so its code is kept as it is, and after the scripts, which can't
    // import it by a relative path.
    if (readFile(chartLibrary, chart))
        files.add("chart.js", std::move(chart));
    else
        logLine("perlane.web", "no chart library at " + chartLibrary + ": the page has no plots");
    // The page names its files "static/NAME"; it gets their digest names.
    for (const auto &entry : files.servedNames_)
        replaceAll(index, "\"static/" + entry.first + "\"", "\"" + entry.second + "\"");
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
    // `path` is the whole served name, "/static/" and digest included. The disk is not read, so a
    // plain or outdated name gives 404.
    const auto found = files_.find(path);
    if (found == files_.end())
        return Response::empty(404);
    Response response;
    response.status = 200;
    response.body = found->second.bytes;
    response.setHeader("Content-Type", found->second.contentType);
    // One year in seconds (365 x 86400). It suits these files because changed content gets another
    // address.
    response.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    return response;
}

std::string StaticFiles::servedName(const std::string &name) const
{
    const auto found = servedNames_.find(name);
    return found == servedNames_.end() ? std::string() : found->second;
}
