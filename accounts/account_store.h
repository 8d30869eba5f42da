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
};

// The schema this program writes; PRAGMA user_version in the file.
inline constexpr int kSchemaVersion = 3;
// How long a process waits for another's write before it gives up.
inline constexpr int kBusyTimeoutMs = 5000;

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
    enum class Verdict { Ok, NoSuchName, WrongPassword, Locked };
    // Ok sets last_login. A locked account is Locked whatever the password,
    // so that guessing it tells nothing; an unknown name still spends a
    // check's time. `account` is filled when found, as it was before this
    // login (last_login the one before).
    Verdict log_in(std::string_view cp437_name, std::string_view utf8_password, Account* account = nullptr);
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

    sqlite3* db_;
    std::string path_;
    pid_t opened_by_;
    mutable std::string error_;
};

// The file name of the database in the state directory.
inline constexpr const char* kAccountsFileName = "users.db";

}  // namespace torvel::accounts
