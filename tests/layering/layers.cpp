/*
 * Parses a text table of folders and what each may use, then checks it in two ways. One check
 * walks the source tree on disk and holds the includes it can resolve against the table; the other
 * compares the table with itself and reads no files. Both take the parsed map and leave the
 * verdict to may_include, so a change of the rule there reaches both.
 */
#include "tests/layering/layers.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace varnel::test {

namespace fs = std::filesystem;

namespace {

// A path without a slash comes back whole, since substr then gets npos as its length; a bare
// folder name is thus its own first component.
std::string first_component(const std::string& path) {
    return path.substr(0, path.find('/'));
}

bool is_source(const fs::path& p) {
    static const char* const endings[] = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"};
    const auto ext = p.extension().string();
    return std::any_of(std::begin(endings), std::end(endings),
                       [&](const char* e) { return ext == e; });
}

}  // namespace

Layers parse_layers(std::string_view text) {
    static const std::regex line_re(R"(^\s*([A-Za-z0-9_-]+):([A-Za-z0-9_./ \t-]*)$)");
    static const std::regex blank_re(R"(^\s*(#.*)?$)");
    Layers layers;
    std::istringstream in{std::string(text)};
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        // line_re has no place for a carriage return, so a table with CRLF line endings would be
        // refused without this.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::regex_match(line, blank_re)) continue;
        std::smatch m;
        if (!std::regex_match(line, m, line_re))
            throw std::runtime_error("layers line " + std::to_string(n) + ": \"" + line +
                                     "\" is not \"folder: what it may use\"");
        // The lookup creates the entry, so "a:" leaves a with an empty list and still known to
        // both checks; a folder named on two lines gets both lists.
        auto& uses = layers[m[1]];
        std::istringstream names(m[2]);
        for (std::string name; names >> name;) uses.push_back(name);
    }
    return layers;
}

bool may_include(const Layers& layers, const std::string& folder, const std::string& header) {
    const std::string other = first_component(header);
    if (other == folder) return true;
    const auto it = layers.find(folder);
    if (it == layers.end()) return false;
    // With "c: a/types.h", a/types.h passes as an equal header, while a/engine.h fails because
    // neither it nor a is listed.
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const std::string& u) { return u == other || u == header; });
}

std::vector<std::string> wrong_includes(const fs::path& root, const Layers& layers) {
    static const std::regex include_re(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<std::string> wrong;
    for (const auto& [folder, uses] : layers) {
        if (!fs::is_directory(root / folder)) continue;
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(root / folder);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && it->path().filename() == "node_modules") {
                // Without this the next ++it would still descend into the folder; continue alone
                // skips just this entry.
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && is_source(it->path())) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const fs::path rel_file = file.lexically_relative(root);
            std::ifstream in(file, std::ios::binary);
            int n = 0;
            for (std::string line; std::getline(in, line);) {
                ++n;
                std::smatch m;
                if (!std::regex_search(line, m, include_re)) continue;
                const fs::path named = fs::path(m[2].str()).lexically_normal();
                fs::path found;
                // For a/sub/relative.h, "../../b/web.h" becomes a/sub/../../b/web.h and normalises
                // to b/web.h, a path from the root that may_include can judge.
                const fs::path beside = (rel_file.parent_path() / named).lexically_normal();
                if (m[1] == "\"" && fs::is_regular_file(root / beside))
                    found = beside;
                else if (*named.begin() != ".." && fs::is_regular_file(root / named))
                    found = named;
                else
                    continue;  // a system or library header
                const std::string header = found.generic_string();
                if (!may_include(layers, folder, header))
                    wrong.push_back(rel_file.generic_string() + ":" + std::to_string(n) + ": " +
                                    header + " (" + folder + "/ may not use " +
                                    first_component(header) + "/)");
            }
        }
    }
    return wrong;
}

std::vector<std::string> missing_arrows(const Layers& layers) {
    std::vector<std::string> missing;
    for (const auto& [folder, uses] : layers)
        for (const auto& used : uses) {
            const auto it = layers.find(used);
            if (it == layers.end()) continue;  // a single header, or a folder of no line
            // One step is enough: with a: b, b: c and c: d, a is told of c first, and once it
            // lists c the next run tells it of d.
            for (const auto& further : it->second)
                if (!may_include(layers, folder, further))
                    missing.push_back(folder + " uses " + used + ", which uses " + further);
        }
    return missing;
}

}  // namespace varnel::test
