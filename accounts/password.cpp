/*
 * Hashes and checks passwords through libsodium, which sodium_ready starts once per process. If
 * that fails, hashing gives "" and no password matches.
 */
#include "accounts/password.h"

#include <mutex>
#include <sodium.h>

namespace torvel::accounts {
namespace {

constexpr auto kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr auto kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;

bool sodium_ready() {
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

}  // namespace

std::string hash_password(std::string_view utf8_password) {
    if (!sodium_ready()) return {};
    char out[crypto_pwhash_STRBYTES];
    if (::crypto_pwhash_str(out, utf8_password.data(), utf8_password.size(), kOpsLimit, kMemLimit) != 0)
        return {};
    return out;
}

bool password_matches(const std::string& stored_hash, std::string_view utf8_password) {
    if (!sodium_ready() || stored_hash.empty()) return false;
    return ::crypto_pwhash_str_verify(stored_hash.c_str(), utf8_password.data(), utf8_password.size()) == 0;
}

// libsodium answers -1 for a string it cannot read as a hash, which counts as a yes here too.
bool needs_rehash(const std::string& stored_hash) {
    return sodium_ready() && ::crypto_pwhash_str_needs_rehash(stored_hash.c_str(), kOpsLimit, kMemLimit) != 0;
}

void spend_check_time(std::string_view utf8_password) {
    // Made on first use: making it takes as long as the check it stands in for.
    static std::mutex made;
    static std::string nobodys_hash;
    {
        // The first caller pays with the making itself and returns. A failed making leaves the
        // string empty, so the next call tries again; once filled it never changes and is read
        // without the lock.
        std::lock_guard<std::mutex> lock(made);
        if (nobodys_hash.empty()) {
            nobodys_hash = hash_password("no account has this password");
            return;
        }
    }
    [[maybe_unused]] bool matched = password_matches(nobodys_hash, utf8_password);
}

void wipe(std::string& secret) {
    // Unlike a plain overwrite, sodium_memzero is not optimized away.
    if (!secret.empty()) ::sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace torvel::accounts
