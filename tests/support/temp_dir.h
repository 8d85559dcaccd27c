#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
#include <filesystem>
#include <string>
#include <string_view>

namespace varnel::test {

class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "varnel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

    // Writes `bytes` to the file `name` inside the folder and returns its path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const;

  private:
    std::filesystem::path path_;
};

// Whole contents of a file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Whole contents of a file, or "" when there is none (yet) or it cannot be read.
std::string read_file_or_empty(const std::filesystem::path& path);

}  // namespace varnel::test
