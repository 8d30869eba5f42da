// The accounts in one SQLite file that every node process opens for
// itself: a UNIQUE index on the name's key lets only one of two look-alike
// names registered at the same moment in, and a busy timeout lets a
// process wait out another's write. A connection must not cross fork():
// each process opens its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "accounts/guesses.h"

struct sqlite3;

namespace torvel::accounts {

struct Account {
    std::int64_t id = 0;
    std::string name;  // CP437, as registered
    bool sysop = false;
    bool locked = false;
    std::int64_t created = 0;     // Unix seconds
    std::int64_t last_login = 0;  // 0: never
    std::string chat_view;        // "classic" or "tidy"; empty: the BBS's default
    // Since the last login, for its owner; the address as the BBS groups it.
    int failed_logins = 0;
    std::string last_failed_from;
};

// What a login try met besides its verdict.
struct TryNote {
    std::int64_t wait_ms = 0;   // Wait: how long the account must still wait
    bool streak_began = false;  // this failure began the account's waits, for one line in the log
};

// The schema this program writes; PRAGMA user_version in the file.
inline constexpr int kSchemaVersion = 5;
// How long a process waits for another's write before it gives up.
inline constexpr int kBusyTimeoutMs = 5000;

// The accounts callers may make for themselves: so many an hour from one
// address (as the BBS groups addresses) and so many in all; 0 no limit.
struct RegistrationQuota {
    std::string address;
    int per_address = 3;
    int overall = 30;
    std::int64_t window_seconds = 3600;
};

enum class Room { Yes, NoneFromAddress, NoneAtAll, Error };

struct RoomVerdict {
    Room room = Room::Yes;
    // The first refusal since that limit was reached, for one line in the log.
    bool first_refusal = false;
};

class AccountStore {
public:
    // Opens the database at `path`, creating it (mode 0600) and its schema,
    // or bringing an older schema up to date. nullptr with `error` set when
    // it cannot, also for a file of a newer version than this program knows,
    // which is left as it is.
    static std::unique_ptr<AccountStore> open(const std::string& path, std::string& error);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // By name_key.
    std::optional<Account> find(std::string_view cp437_name) const;
    enum class Added { Yes, Taken, Error };
    // Error also for a name of blanks alone or an empty password.
    Added add(std::string_view cp437_name, std::string_view utf8_password, bool sysop);
    // Counted in the file, so that a restart or another node knows them.
    RoomVerdict room_to_register(const RegistrationQuota& quota);
    struct Registered {
        Added added = Added::Error;  // Error too when there is no room
        RoomVerdict room;
    };
    // A caller's own account, added only while the quota has room, and counted.
    Registered register_caller(std::string_view cp437_name, std::string_view utf8_password,
                               const RegistrationQuota& quota);
    enum class Verdict { Ok, NoSuchName, WrongPassword, Locked, Wait };
    // Ok sets last_login and clears the failed logins. A locked account is
    // Locked whatever the password, so that guessing it tells nothing; an
    // unknown name still spends a check's time. Wait: too many failed
    // logins lately, the password not checked. A wrong one is counted under
    // `address`. `account` is filled when found, as it was before this login
    // (last_login the one before, its failed logins since).
    Verdict log_in(std::string_view cp437_name, std::string_view utf8_password, Account* account = nullptr,
                   std::string_view address = {}, TryNote* note = nullptr);
    // How long a try at the account must still wait; 0 also for no such account.
    std::int64_t guess_wait_ms(std::string_view cp437_name) const;
    void set_guess_policy(const GuessPolicy& policy) { guesses_ = policy; }
    // False when there is no such account or it cannot be written.
    bool set_password(std::string_view cp437_name, std::string_view utf8_password);
    bool set_locked(std::string_view cp437_name, bool locked);
    bool set_chat_view(std::string_view cp437_name, std::string_view view);
    bool remove(std::string_view cp437_name);
    // By name_key.
    std::vector<Account> list() const;

    // What went wrong in the last call that failed; empty after one that did not.
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    struct Row;
    AccountStore(sqlite3* db, std::string path);
    bool bring_up_to_date(std::string& error);
    bool migrate(int from, std::string& error);
    std::optional<int> schema_version() const;
    std::optional<Row> find_row(std::string_view cp437_name) const;
    bool usable() const;
    bool failed(const char* what) const;
    bool changed_one() const;
    void note_login(const Row& row, std::string_view utf8_password);
    std::vector<std::int64_t> recent_failures(std::int64_t account_id, std::int64_t at) const;
    std::int64_t claim_try(std::int64_t account_id, std::int64_t at);
    bool note_failure(std::int64_t account_id, std::string_view address, std::int64_t at);
    std::string new_hash(std::string_view cp437_name, std::string_view utf8_password);
    Added insert(std::string_view cp437_name, const std::string& hash, bool sysop);
    RoomVerdict room_within_transaction(const RegistrationQuota& quota, std::int64_t at);
    RoomVerdict refused(Room why, const std::string& scope, std::int64_t until);

    sqlite3* db_;
    std::string path_;
    pid_t opened_by_;
    GuessPolicy guesses_;
    mutable std::string error_;
};

// The file name of the database in the state directory.
inline constexpr const char* kAccountsFileName = "users.db";

}  // namespace torvel::accounts
