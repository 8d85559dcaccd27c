#pragma once
// A folder of this fuzzing process for the files a harness hands to code that
// reads paths, removed when the process ends.
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define VARNEL_GETPID _getpid
#else
#include <unistd.h>
#define VARNEL_GETPID getpid
#endif

namespace varnel::fuzz {

class Scratch {
  public:
    Scratch() {
        path_ = std::filesystem::temp_directory_path() /
                ("varnel-fuzz-" + std::to_string(VARNEL_GETPID()));
        std::filesystem::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // Empties the folder, so that no input sees what an earlier one left.
    void clear() const {
        for (const auto& e : std::filesystem::directory_iterator(path_))
            std::filesystem::remove_all(e.path());
    }

  private:
    std::filesystem::path path_;
};

}  // namespace varnel::fuzz
