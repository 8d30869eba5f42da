// Writing to a caller who may have stopped reading.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/types.h>

namespace torvel {

// One attempt to put bytes on `fd`, as write() or send() would; it must not
// wait for room longer than the kernel's own blocking write of a few bytes.
using PutBytes = ssize_t (*)(int fd, const char* data, std::size_t size);

// Sends all of `bytes`, waiting for room as needed. Gives up and returns
// false after 30 s without progress, or 1 s once a hang-up or termination
// signal has come: BBS software kills a door a few seconds after SIGHUP, so
// leaving must not wait on a dead line. An error also returns false.
bool send_all(int fd, std::string_view bytes, PutBytes put);

}  // namespace torvel
