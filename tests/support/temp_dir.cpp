/*
 * Gives a test its own directory under the system's temporary path, with small helpers for whole
 * files.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace torvel::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "torvel-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace torvel::testing
