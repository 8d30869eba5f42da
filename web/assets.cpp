/*
 * Builds the table of responses in memory: load_assets reads five files as they are and assembles
 * a sixth entry, /xterm.js, from a directory of modules. For that script, bundle_xterm lists the
 * module files, wraps each source in a function keyed by its module name, and appends a small
 * loader that runs them on demand. Nothing here throws for a file that is missing or too large;
 * the entry or module is left out and the rest is still built.
 */
#include "web/assets.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace torvel::web {
namespace {

namespace fs = std::filesystem;

// Larger than anything in the table: a path that grew this big is not it.
constexpr std::uintmax_t kMaxFileSize = 16u << 20;

std::optional<std::string> read_whole(const fs::path& path) {
    std::error_code error;
    // file_size gives the largest uintmax_t when it fails, so a failed size query is also turned
    // away by the limit. A file of exactly 16 MiB still passes.
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > kMaxFileSize) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The module's name as its neighbours' require() calls resolve it:
// "public/Terminal" for lib/public/Terminal.js.
std::string module_name(const fs::path& lib, const fs::path& file) {
    std::string name = file.lexically_relative(lib).generic_string();
    // Cuts the three characters of ".js", so the name must end in it, as module_files ensures.
    return name.substr(0, name.size() - 3);
}

std::vector<fs::path> module_files(const fs::path& lib) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(lib, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(error) && name.ends_with(".js") && !name.ends_with(".test.js"))
            files.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives the same script on each start.
    std::sort(files.begin(), files.end());
    return files;
}

// Source map comments would only send the browser after files we do not serve.
std::string without_source_maps(const std::string& source) {
    std::istringstream in(source);
    std::string out, line;
    // Each kept line gets a newline, even a last one that had none: otherwise a source ending in a
    // "//" comment would swallow the closing brace bundle_xterm puts after it.
    while (std::getline(in, line))
        if (!line.starts_with("//# sourceMappingURL=")) out += line + '\n';
    return out;
}

// From "public/Terminal", "../common/Event" drops "Terminal", then "public", and resolves to
// "common/Event". A module enters the cache before it runs, so a circular require gets its partly
// filled exports instead of recursing forever.
constexpr const char* kLoader = R"JS(
var cache = {};
function resolve(from, name) {
    var parts = from.split("/");
    parts.pop();
    name.split("/").forEach(function (part) {
        if (part === "..") parts.pop();
        else if (part !== "." && part !== "") parts.push(part);
    });
    return parts.join("/").replace(/\.js$/, "");
}
function load(name) {
    if (cache[name]) return cache[name].exports;
    if (!modules.hasOwnProperty(name)) throw new Error("xterm.js: no module " + name);
    var module = cache[name] = { exports: {} };
    modules[name].call(module.exports, module.exports, function (wanted) {
        return load(resolve(name, wanted));
    }, module);
    return module.exports;
}
window.Terminal = load("public/Terminal").Terminal;
})();
)JS";

struct Entry {
    const char* path;
    const char* content_type;
};

void add_file(Assets& assets, const Entry& entry, const fs::path& file) {
    // An empty file counts as unreadable here.
    if (std::optional<std::string> body = read_whole(file); body && !body->empty())
        assets.emplace(entry.path, Asset{entry.content_type, std::move(*body)});
    else
        std::fprintf(stderr, "torvel-bbs: web terminal: cannot read %s for %s\n", file.c_str(), entry.path);
}

}  // namespace

std::string bundle_xterm(const std::string& lib_dir) {
    const fs::path lib(lib_dir);
    std::string script =
        "// xterm.js from " + lib_dir + ", its modules in one script.\n(function () {\nvar modules = {\n";
    bool any = false;
    for (const fs::path& file : module_files(lib)) {
        std::optional<std::string> source = read_whole(file);
        // A skipped module matters only if something requires it; the loader then throws in the
        // browser.
        if (!source) continue;
        script += '"' + module_name(lib, file) + "\": function (exports, require, module) {\n" +
                  without_source_maps(*source) + "},\n";
        any = true;
    }
    // The "};" ends the modules table; the loader's last line closes the function opened at the
    // top of the script.
    return any ? script + "};" + kLoader : std::string();
}

Assets load_assets(const WebSettings& settings) {
    const fs::path page(settings.page_dir), xterm(settings.xterm_dir);
    Assets assets;
    add_file(assets, {"/", "text/html; charset=utf-8"}, page / "index.html");
    add_file(assets, {"/terminal.js", "text/javascript; charset=utf-8"}, page / "terminal.js");
    add_file(assets, {"/terminal.css", "text/css; charset=utf-8"}, page / "terminal.css");
    add_file(assets, {"/xterm.css", "text/css; charset=utf-8"}, xterm / "xterm.css");
    add_file(assets, {"/font.ttf", "font/ttf"}, settings.font_file);
    if (std::string script = bundle_xterm(settings.xterm_lib_dir); !script.empty())
        assets.emplace("/xterm.js", Asset{"text/javascript; charset=utf-8", std::move(script)});
    else
        std::fprintf(stderr, "torvel-bbs: web terminal: no xterm.js modules in %s\n",
                     settings.xterm_lib_dir.c_str());
    return assets;
}

}  // namespace torvel::web
