/*
 * Finds the folder to load the Perseus files from by testing an ordered list of candidates on
 * disk. program_roots() gathers install roots of the kind find_perseus_folder() takes, and
 * holds_perseus_files() decides on each candidate, the first hit ending the search. Nothing is
 * remembered between calls, so each one looks at the environment or the disk again.
 */
#include "sources/perseus_folder.h"

#include <cstdlib>
#include <system_error>

#include "sources/perseus_hw.h"
#include "sources/vendor.h"

namespace varnel {

std::vector<std::filesystem::path> program_roots() {
    std::vector<std::filesystem::path> roots;
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
        const char* v = std::getenv(var);
        // An unset variable gives a null pointer, tested before the text is read. A root listed
        // twice only costs a second look.
        if (v && *v) roots.emplace_back(v);
    }
#ifdef _WIN32
    roots.emplace_back("C:\\Program Files (x86)");
    roots.emplace_back("C:\\Program Files");
#endif
    return roots;
}

bool holds_perseus_files(const std::filesystem::path& folder) {
    // The bitstream of the default rate, 96000.
    const std::string bitstream = std::string(find_rate(96000)->bitstream) + ".sbs";
    // The error_code overloads make a missing or unreadable folder answer false instead of
    // throwing, so the search goes on.
    std::error_code ec1, ec2;
    return std::filesystem::is_regular_file(folder / PERSEUS_USB_DLL, ec1) &&
           std::filesystem::is_regular_file(folder / bitstream, ec2);
}

std::filesystem::path find_perseus_folder(const std::optional<std::string>& explicit_folder,
                                          const std::optional<std::string>& setting,
                                          const std::filesystem::path& program_dir,
                                          const std::vector<std::filesystem::path>& roots) {
    auto given = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    std::vector<std::filesystem::path> candidates;
    if (given(explicit_folder)) candidates.emplace_back(*explicit_folder);
    if (given(setting)) candidates.emplace_back(*setting);
    candidates.push_back(program_dir);
    // The folders of CW Skimmer, SkimSrv, the Perseus software and HDSDR.
    for (const auto& root : roots) {
        // An empty root would make the paths below relative to the working directory.
        if (root.empty()) continue;
        candidates.push_back(root / "Afreet" / "CwSkimmer");
        candidates.push_back(root / "Afreet" / "SkimSrv");
        candidates.push_back(root / "Microtelecom" / "Perseus");
        candidates.push_back(root / "Perseus");
        candidates.push_back(root / "HDSDR");
    }
    for (const auto& c : candidates)
        if (holds_perseus_files(c)) return c;
    // Nothing was found: the path returned from here on is no proof that the files exist.
    if (given(explicit_folder)) return *explicit_folder;
    if (given(setting)) return *setting;
    return program_dir;
}

}  // namespace varnel
