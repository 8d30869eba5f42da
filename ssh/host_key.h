// The server's ed25519 host key in the BBS's state directory: made on the
// first start, the same key on every start after, so that the callers'
// known_hosts entries stay valid.
#pragma once

#include <optional>
#include <string>

namespace torvel::ssh {

inline constexpr const char* kHostKeyName = "ssh_host_ed25519_key";

struct HostKey {
    std::string path;         // <state_dir>/ssh_host_ed25519_key
    std::string fingerprint;  // "SHA256:...", as ssh-keygen -l shows it
};

// Loads the key in `state_dir`, generating it (mode 0600, through a temp
// file and a rename, so a crash never leaves half a key) when missing. A
// key file that is not a regular file of ours, or that group or others may
// read or write, is refused with `error`, as is one that holds no ed25519
// key.
std::optional<HostKey> load_or_create_host_key(const std::string& state_dir, std::string& error);

}  // namespace torvel::ssh
