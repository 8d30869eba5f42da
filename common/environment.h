// The environment variables the programs read, checked at start the way
// options are: a value that is set must be usable, or the program refuses
// to start instead of guessing.
#pragma once

#include <optional>
#include <string>

#include "common/number.h"

namespace torvel {

// The drop directory all nodes share; /tmp/ when unset.
inline constexpr const char* kDropDirVariable = "TORVEL_DROP_DIR";
// The longest idle slice of a node in milliseconds: 0 polls without
// sleeping, which only a benchmark wants.
inline constexpr const char* kIdleSliceVariable = "TORVEL_IDLE_MS";
inline constexpr NumberRange kIdleSliceMs{0, 20};

// TORVEL_IDLE_MS when it is set to a usable value.
std::optional<int> idle_slice_from_environment();

// The first variable that is set but unusable, as an error line that names
// it ("TORVEL_IDLE_MS: milliseconds from 0 to 20, not abc"), or empty.
std::string environment_problem();

}  // namespace torvel
