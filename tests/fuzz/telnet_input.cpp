// What a telnet client sends, through the telnet connection (libtelnet's
// parser) and on into the key decoder, as the host reads a caller. The
// first byte says how: bit 0 the charset (UTF-8 when set), bit 1 whether
// the connection opens with its own negotiation, as our front end does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "host/terminal/key_decoder.h"
#include "host/terminal/telnet_connection.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/keys_taken.h"

namespace {

// What the connection sent back is read away, so its sends never fill the socket.
void read_away(int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const int client = pair[0];
    torvel::TelnetConnection connection(pair[1], (data[0] & 2) != 0);
    read_away(client);
    // More than a socket holds unread would block the send.
    const std::size_t sent = std::min<std::size_t>(size - 1, 64 * 1024);
    FUZZ_CHECK(::send(client, data + 1, sent, MSG_NOSIGNAL) == static_cast<ssize_t>(sent));
    ::shutdown(client, SHUT_WR);

    std::string received;
    while (connection.receive(received)) read_away(client);
    read_away(client);
    ::close(client);
    FUZZ_CHECK(received.size() <= sent);

    torvel::KeyDecoder keys(data[0] & 1 ? torvel::Charset::Utf8 : torvel::Charset::Cp437);
    std::int64_t now = 1'000'000;
    for (char byte : received) {
        keys.feed(std::string_view(&byte, 1), now);
        torvel::fuzz::take_keys(keys, now);
    }
    torvel::fuzz::take_keys_at_end(keys, now);
    return 0;
}
