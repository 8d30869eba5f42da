// Bytes to and from a caller's socket: writing to a caller who may have
// stopped reading, and reading what waits without waiting.
#pragma once

#include <cstddef>
#include <functional>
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

// Hands what is waiting on the socket `fd` to `take`, piece by piece, up to
// what is there, so that an end of file right behind the data counts at
// once; bounded, so a flood cannot keep the caller in here. Per call, not
// O_NONBLOCK: in a door the BBS shares the socket's file status and must get
// it back as it was. False once the other end has closed, or on an error.
bool receive_waiting(int fd, const std::function<void(const char*, std::size_t)>& take);

}  // namespace torvel
