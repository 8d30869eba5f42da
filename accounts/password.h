// Passwords as Argon2id hashes (libsodium's crypto_pwhash_str, interactive
// limits): the clear text is never kept, and a check takes the same time
// whether the password is right, wrong, or the name has no account.
#pragma once

#include <string>
#include <string_view>

namespace torvel::accounts {

// The hash string to store, salt and limits in it; "" when libsodium fails
// (out of memory).
std::string hash_password(std::string_view utf8_password);
// Constant time; false for a hash that is not one.
bool password_matches(const std::string& stored_hash, std::string_view utf8_password);
// Whether `stored_hash` was made with other limits than hash_password uses now.
bool needs_rehash(const std::string& stored_hash);
// Spends the time of one check, for a name that has no account (no telling
// names apart by time).
void spend_check_time(std::string_view utf8_password);
// Overwrites a password's bytes before its memory is given back.
void wipe(std::string& secret);

}  // namespace torvel::accounts
