#pragma once
// The layering table (cmake/layers.txt) and a reader of the includes of a
// source tree that names every include crossing an arrow the table does not
// allow.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::test {

// Top-level folder -> what its code may use besides itself: other folders
// ("dsp") or single headers of them ("dsp/types.h").
using Layers = std::map<std::string, std::vector<std::string>>;

// Reads the table's text; throws std::runtime_error naming the line that is
// not "folder: names...".
Layers parse_layers(std::string_view text);

// Whether code of `folder` may include `header` (a path from the root).
bool may_include(const Layers& layers, const std::string& folder, const std::string& header);

// One line per include under the table's folders that reaches a file of
// ours the including folder may not use: "dsp/x.cpp:3: app/hub.h (dsp/ may
// not use app/)". An include is looked up as the compiler does: beside the
// including file first (quoted form), then from the root; one that is found
// in neither place is not ours and is not judged.
std::vector<std::string> wrong_includes(const std::filesystem::path& root, const Layers& layers);

// Arrows the table needs and lacks: a folder that may use another must also
// be allowed what that one may use, or its headers would not build there.
std::vector<std::string> missing_arrows(const Layers& layers);

}  // namespace varnel::test
