#pragma once
// Where the Perseus files lie: the search for the folder that holds the
// vendor's USB library and the bitstreams.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// Roots of installed programs to search, in order: the environment values of
// ProgramFiles(x86) and ProgramFiles when set, then, on Windows, the usual
// "C:\Program Files (x86)" and "C:\Program Files".
std::vector<std::filesystem::path> program_roots();

// Whether a folder holds both perseususb.dll and perseus96k24v31.sbs.
bool holds_perseus_files(const std::filesystem::path& folder);

// The folder of the Perseus files: the first candidate that holds them
// (explicit, the saved setting, the program's folder, then the folders of
// CW Skimmer, SkimSrv, the Perseus software and HDSDR under each root); when
// none does, explicit, else the setting, else the program's folder. Empty
// texts count as absent.
std::filesystem::path find_perseus_folder(const std::optional<std::string>& explicit_folder,
                                          const std::optional<std::string>& setting,
                                          const std::filesystem::path& program_dir,
                                          const std::vector<std::filesystem::path>& roots);

}  // namespace varnel
