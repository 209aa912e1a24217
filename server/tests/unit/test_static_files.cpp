// The page's files: digest names, content types, the page's references to
// them, the imports between its modules, and what is served when the page or
// the chart library is missing.
#include "web/StaticFiles.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a fresh folder of its own, so files of one test cannot change the names or
// imports another one checks.
class PageFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/perlane-page-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder_ = name;
        ::mkdir((folder_ + "/img").c_str(), 0700);
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    void write(const std::string &name, const std::string &text)
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a load reads it. Sub-folders must exist already: the stream does not create them.
        std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
    }

    static std::string body(const Response &response)
    {
        // A response may carry no body at all; that reads as empty text here.
        return response.body ? *response.body : std::string();
    }

    std::string folder_;
};

TEST_F(PageFolder, NamesCarryTheContentDigestAndThePageUsesThem)
{
    // One page with the cases side by side: a script and an image that exist, a quoted reference
    // to a file that does not, and a path in plain text.
    write("index.html", "<script src=\"static/app.js\"></script><img src=\"static/img/yes.png\">"
                        "<a href=\"static/missing.js\"></a><p>static/app.js</p>");
    write("app.js", "one();");
    write("img/yes.png", "\x89PNG");
    // The chart library is passed to load by its own path and is served as chart.js, whatever the
    // file on disk is called.
    write("chart", "Chart");
    write("LICENSE", "text");
    const StaticFiles files = StaticFiles::load(folder_, folder_ + "/chart");

    const std::string app = files.servedName("app.js");
    // Twelve lower-case hex digits stand before the last suffix; LICENSE, which has no suffix,
    // gets them at its end.
    EXPECT_TRUE(std::regex_match(app, std::regex("/static/app\\.[0-9a-f]{12}\\.js"))) << app;
    EXPECT_TRUE(std::regex_match(files.servedName("img/yes.png"),
                                 std::regex("/static/img/yes\\.[0-9a-f]{12}\\.png")));
    EXPECT_TRUE(std::regex_match(files.servedName("LICENSE"),
                                 std::regex("/static/LICENSE\\.[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(files.servedName("chart.js"),
                                 std::regex("/static/chart\\.[0-9a-f]{12}\\.js")));

    // Quoted references are rewritten; other text and unknown files stay as written.
    const std::string page = body(files.index());
    EXPECT_NE(page.find("src=\"" + app + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("\"static/missing.js\""), std::string::npos);
    EXPECT_NE(page.find("<p>static/app.js</p>"), std::string::npos);

    const Response served = files.file(app);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(body(served), "one();");
    EXPECT_EQ(*served.findHeader("Content-Type"), "text/javascript; charset=utf-8");
    // 31536000 seconds are 365 days. Caching that long works because changed content gets a new
    // name, so an address never has to change what it returns.
    EXPECT_EQ(*served.findHeader("Cache-Control"), "public, max-age=31536000, immutable");
    // Only the exact digest name is served. The plain name, a longer one, the page itself and the
    // bare folder are all unknown here.
    for (const std::string &unknown : {std::string("/static/app.js"), app + "x",
                                       std::string("/static/index.html"), std::string("/static/")})
        EXPECT_EQ(files.file(unknown).status, 404) << unknown;

    // Another content, another name.
    write("app.js", "two();");
    // Loads again to pick up the new content; app still holds the name from the first load.
    EXPECT_NE(StaticFiles::load(folder_, folder_ + "/chart").servedName("app.js"), app);
}

TEST_F(PageFolder, ModuleImportsNameTheDigestNamesOfTheirDependencies)
{
    ::mkdir((folder_ + "/views").c_str(), 0700);
    write("index.html", "<script type=\"module\" src=\"static/main.js\"></script>");
    // Holds a named import, a bare one in single quotes, a dynamic one, and a string that merely
    // looks like an import.
    write("main.js",
          "import { api } from \"./api.js\";\nimport './views/list.js';\n"
          "const later = () => import(\"./api.js\");\nconst text = \"from ./api.js\";\n");
    // Paths count from the importing module's folder: "./shared.js" here is views/shared.js, and
    // "../api.js" is the api.js at the top.
    write("views/list.js", "export * from \"./shared.js\";\nimport { api } from \"../api.js\";\n");
    write("views/shared.js", "export const shared = 1;\n");
    write("api.js", "export const api = 1;\n");
    // No module imports this file, so it serves as a control: its name must survive the change to
    // api.js.
    write("page.css", "p {}");
    const StaticFiles first = StaticFiles::load(folder_, folder_ + "/chart");
    const std::string api = first.servedName("api.js");
    const std::string list = first.servedName("views/list.js");
    const std::string shared = first.servedName("views/shared.js");
    EXPECT_TRUE(std::regex_match(shared, std::regex("/static/views/shared\\.[0-9a-f]{12}\\.js")));

    // Static, bare and dynamic imports and re-exports, from a sub-folder too;
    // text that is no import stays as written.
    EXPECT_EQ(body(first.file(first.servedName("main.js"))),
              "import { api } from \"" + api + "\";\nimport '" + list + "';\n" +
                  "const later = () => import(\"" + api +
                  "\");\nconst text = \"from ./api.js\";\n");
    // The rewritten paths are absolute served names, so the "../" is gone, while each import keeps
    // its own quote style.
    EXPECT_EQ(body(first.file(list)),
              "export * from \"" + shared + "\";\nimport { api } from \"" + api + "\";\n");
    EXPECT_NE(body(first.index()).find(first.servedName("main.js")), std::string::npos);

    // A changed dependency renames it and every module that imports it,
    // directly or not; the rest keeps its name (and its cached copy).
    write("api.js", "export const api = 2;\n");
    const StaticFiles second = StaticFiles::load(folder_, folder_ + "/chart");
    // Only api.js changed on disk. Its new name alters the served text of views/list.js and
    // main.js, so their names must change as well; otherwise a browser would keep cached copies
    // that point to the old api.js.
    for (const char *renamed : {"api.js", "views/list.js", "main.js"})
        EXPECT_NE(second.servedName(renamed), first.servedName(renamed)) << renamed;
    for (const char *kept : {"views/shared.js", "page.css"})
        EXPECT_EQ(second.servedName(kept), first.servedName(kept)) << kept;
}

TEST_F(PageFolder, UnknownModulesAndImportCyclesAreRefusedAtStart)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> files;
        // Part of the expected message; the rows that give only a fragment rely on the search in
        // the loop below.
        std::string error;
    };
    // An import fails if it names nothing, a file that is no module, a path above the page's
    // folder, or the chart library, although chart.js is served. A module importing itself is the
    // shortest cycle. In the last case a dynamic import closes the ring, so a.js -> b.js -> c.js
    // -> a.js shows that those count too.
    const std::vector<Case> cases = {
        {{{"main.js", "import { a } from \"./missing.js\";"}},
         "the page's module main.js imports \"./missing.js\", which is no module of the page"},
        {{{"main.js", "import \"./page.css\";"}, {"page.css", "p {}"}}, "imports \"./page.css\""},
        {{{"main.js", "import \"../main.js\";"}}, "imports \"../main.js\", which is no module"},
        {{{"main.js", "import './chart.js';"}}, "imports \"./chart.js\""},
        {{{"a.js", "import \"./a.js\";"}},
         "the page's modules import each other in a cycle: a.js -> a.js"},
        {{{"a.js", "import \"./b.js\";"},
          {"b.js", "export * from './c.js';"},
          {"c.js", "const a = () => import(\"./a.js\");"}},
         "cycle: a.js -> b.js -> c.js -> a.js"},
    };
    // The library exists in every case, so the refusal of "./chart.js" is not due to a missing
    // file.
    write("chart", "Chart");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case has its own sub-folder, or the modules of earlier cases would be loaded along
        // with it. None has an index.html: the modules are checked all the same.
        const std::string page = folder_ + "/case" + std::to_string(i);
        ::mkdir(page.c_str(), 0700);
        for (const auto &file : cases[i].files)
            std::ofstream(page + "/" + file.first, std::ios::binary) << file.second;
        try {
            StaticFiles::load(page, folder_ + "/chart");
            // Reached only if load threw nothing. The failure is recorded and the loop goes on, so
            // one run shows every wrong case.
            ADD_FAILURE() << "case " << i << " was accepted";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find(cases[i].error), std::string::npos)
                << "case " << i << ": " << error.what();
        }
    }
}

TEST_F(PageFolder, AMissingPageOrChartLibraryLeavesTheRestWorking)
{
    // A folder that does not exist is no error at load, unlike a broken import: the result just
    // has no page and answers 404 for it.
    const StaticFiles none = StaticFiles::load(folder_ + "/nowhere", folder_ + "/chart");
    EXPECT_FALSE(none.hasPage());
    EXPECT_EQ(none.index().status, 404);

    write("index.html", "<script src=\"static/chart.js\"></script>");
    const StaticFiles noChart = StaticFiles::load(folder_, folder_ + "/no-chart");
    EXPECT_TRUE(noChart.hasPage());
    // An empty name means the file is not served, so the page's reference to it stays as written.
    EXPECT_EQ(noChart.servedName("chart.js"), "");
    EXPECT_EQ(body(noChart.index()), "<script src=\"static/chart.js\"></script>");
}

TEST(ContentTypes, ByTheNameSuffix)
{
    // Only the last suffix decides: "a.b.js" is a script, and "archive.tar.gz" goes by ".gz",
    // which has no type of its own and falls back to plain bytes, as does a name without a dot.
    const std::pair<const char *, const char *> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.b.js", "text/javascript; charset=utf-8"},
        {"yes.png", "image/png"},
        {"logo.svg", "image/svg+xml"},
        {"README", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StaticFiles::contentTypeOf(c.first), c.second) << c.first;
}

} // namespace
