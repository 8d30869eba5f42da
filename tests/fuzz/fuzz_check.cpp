/*
 * Makes one temporary directory for the process, hands out the same path on each call and has it
 * removed at exit.
 */
#include "tests/fuzz/fuzz_check.h"

#include <filesystem>

namespace torvel::fuzz {
namespace {

std::string made_dir;

void remove_made_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(made_dir, ignored);
}

}  // namespace

const std::string& drop_dir() {
    if (made_dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "torvel-fuzz-XXXXXX").string();
        // mkdtemp fills in the X's in place.
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        made_dir = pattern + "/";
        std::atexit(remove_made_dir);
    }
    return made_dir;
}

}  // namespace torvel::fuzz
