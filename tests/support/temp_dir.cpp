/*
 * Owns a temporary folder for as long as a TempDir lives, and reads and writes whole files as raw
 * bytes, with no line end translation.
 */
#include "tests/support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/portable.h"

namespace varnel::test {

TempDir::TempDir(std::string_view prefix) {
    path_ = make_temp_dir(prefix);
}

TempDir::~TempDir() {
    // With an error code, a file that cannot be removed does not throw out of the destructor,
    // which would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name,
                                     std::string_view bytes) const {
    auto p = path_ / name;
    // Lets `name` hold subfolders, such as "a/b.txt".
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

// Makes a file that does not exist yet look empty, as Program's output files do before start().
std::string read_file_or_empty(const std::filesystem::path& path) {
    try {
        return read_file(path);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace varnel::test
