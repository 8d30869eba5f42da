// What the fuzz targets share: a check that stops the run with the input
// saved, and a drop directory of the process's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace torvel::fuzz {

// A broken promise of the code under test is a finding like a crash.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

// Made on first use, removed when the process ends; with a trailing "/".
const std::string& drop_dir();

}  // namespace torvel::fuzz
