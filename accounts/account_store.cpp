/*
 * Keeps the BBS's accounts in one SQLite file, which several processes may have open at once, each
 * over its own connection. Opening first checks who else can reach the file, then brings its
 * schema up to date under the write lock. Later calls find an account by the key of its name and
 * run short statements or transactions on it. A login reads the row, counts the try as failed in
 * advance, checks the password, and then either records the failure or wipes the count. Errors
 * collect as text in error_, which usable() clears, so it has to run before the work whose errors
 * are to be kept.
 */
#include "accounts/account_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts/names.h"
#include "accounts/password.h"
#include "host/terminal/charset.h"

namespace torvel::accounts {
namespace {

namespace fs = std::filesystem;

// Each step takes the file from one version to the next; a new version
// appends one, and older files go through all of those they lack.
constexpr const char* kSteps[kSchemaVersion] = {
    // 1: names as registered and as compared, hashes.
    "CREATE TABLE accounts ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " name_key TEXT NOT NULL UNIQUE,"
    " password_hash TEXT NOT NULL,"
    " sysop INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL)",
    // 2: the sysop locks accounts; the last login is kept.
    "ALTER TABLE accounts ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE accounts ADD COLUMN last_login INTEGER NOT NULL DEFAULT 0",
    // 3: the caller's view of the chat; empty for the BBS's default.
    "ALTER TABLE accounts ADD COLUMN chat_view TEXT NOT NULL DEFAULT ''",
    // 4: the callers' own registrations of the last hour, by address, and
    // the limits whose refusal has been logged, until they have room again.
    "CREATE TABLE registrations (address TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX registrations_by_address ON registrations (address, at);"
    "CREATE TABLE registration_notices (scope TEXT PRIMARY KEY, until INTEGER NOT NULL)",
    // 5: failed logins, for the owner since the last login and for the
    // waits within the window (milliseconds); whether the waits were logged.
    "ALTER TABLE accounts ADD COLUMN failed_logins INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE accounts ADD COLUMN last_failed_from TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE accounts ADD COLUMN guesses_logged INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE login_failures (account_id INTEGER NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX login_failures_by_account ON login_failures (account_id, at)",
};

// The notice scope of the limit on all addresses together: no address.
constexpr const char* kAllAddresses = "*";

// read_row() takes these by position, so the order here and the indexes there must change
// together.
constexpr const char* kColumns =
    "id, name, password_hash, sysop, locked, created, last_login, chat_view, failed_logins, last_failed_from";

// A prepared statement that remembers its first failure: after a failed prepare or bind, later
// binds do nothing and step() gives SQLITE_ERROR. Callers can therefore chain the binds and test
// the result of step() alone.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        // Prepares only the first statement in the text; the schema steps, which hold several, go
        // through sqlite3_exec instead.
        if (::sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
        ok_ = stmt_ != nullptr;
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
    ~Statement() { ::sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Fills the ? marks from left to right, so the calls must come in the order of the marks.
    // SQLITE_TRANSIENT has SQLite copy the text, which lets callers pass temporaries such as the
    // result of key_text().
    Statement& bind(std::string_view text) {
        if (ok_)
            ok_ = ::sqlite3_bind_text(stmt_, ++bound_, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& bind(std::int64_t number) {
        if (ok_) ok_ = ::sqlite3_bind_int64(stmt_, ++bound_, number) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or the error.
    int step() { return ok_ ? ::sqlite3_step(stmt_) : SQLITE_ERROR; }
    // Columns count from 0, while bound parameters count from 1. Meaningful only after step() has
    // returned SQLITE_ROW.
    std::int64_t number(int column) const { return ::sqlite3_column_int64(stmt_, column); }
    // Copies the bytes, since SQLite's pointer lasts only until the next step or the finalize.
    std::string text(int column) const {
        const unsigned char* bytes = ::sqlite3_column_text(stmt_, column);
        if (!bytes) return {};
        return {reinterpret_cast<const char*>(bytes),
                static_cast<std::size_t>(::sqlite3_column_bytes(stmt_, column))};
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
    // Index of the last parameter bound; 0 before the first.
    int bound_ = 0;
};

// BEGIN IMMEDIATE: the write lock at once, so that two writers never both
// hold a read lock and wait for each other.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {
        // Fails when another process keeps the lock past the busy timeout, so begun() must be
        // tested before any work.
        begun_ = ::sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Whatever was not committed is undone, so an early return from the middle of a transaction
    // leaves the file as it was.
    ~Transaction() {
        if (begun_) ::sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool begun() const { return begun_; }
    bool commit() {
        // A COMMIT that fails leaves begun_ true, and the destructor then rolls back.
        begun_ = ::sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK;
        return !begun_;
    }

private:
    sqlite3* db_;
    bool begun_ = false;
};

// Unix seconds, for created, last_login and the registrations. The login_failures table holds
// milliseconds from now_ms(); the two must not be mixed.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Shared by every node process, so the wall clock's.
std::int64_t now_ms() {
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    // Widened before the multiplication, so that a 32-bit time_t cannot overflow. 12 s and
    // 345,678,901 ns give 12345.
    return static_cast<std::int64_t>(at.tv_sec) * 1000 + at.tv_nsec / 1'000'000;
}

// SQLite takes an empty file for an empty database. Made here, as SQLite
// would make it readable to all.
bool create_if_missing(const std::string& path, std::string& error) {
    // O_EXCL creates the file only when nothing has that name yet, so two processes starting
    // together cannot both make it; the second gets EEXIST.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Whatever already stands there passes at this point; only_ours() judges it next.
    if (errno == EEXIST) return true;
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
}

// Whoever else may write the file or its directory (where SQLite keeps its
// journal, which it plays back into the file) chooses the accounts and
// the sysops.
bool only_ours(const std::string& path, std::string& error) {
    struct stat file {
    }, dir{};
    // A bare file name has an empty parent: "users.db" gives ".", "state/users.db" gives "state".
    const std::string parent =
        fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().string();
    // lstat() sees a symbolic link as the link itself, which then fails the regular file test
    // below. The directory goes through stat(), so a link to one is followed.
    if (::lstat(path.c_str(), &file) != 0 || ::stat(parent.c_str(), &dir) != 0) {
        error = "cannot look at " + path + ": " + std::strerror(errno);
        return false;
    }
    // 077 covers every group and other bit: mode 0600 passes, 0640 leaves 040 and is refused.
    if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid() || (file.st_mode & 077) != 0) {
        error = path + " must be a file of this user's that nobody else may read or write (mode 0600)";
        return false;
    }
    // Only the write bits count for the directory: 0755 passes, 0775 is refused.
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = parent +
                " may be written by others, who could plant the accounts' journal there; "
                "give a state directory of this user's alone (state_dir)";
        return false;
    }
    return true;
}

// The text held in name_key. Inserts and lookups must both go through here, or an account could be
// stored under a key that no lookup asks for.
std::string key_text(std::string_view cp437_name) { return cp437_to_utf8(name_key(cp437_name)); }

}  // namespace

// An account together with its password hash. find() and list() hand out only the Account part, so
// the hash stays inside the store.
struct AccountStore::Row {
    Account account;
    std::string hash;
};

namespace {

// The statement must stand on a row selected with kColumns. Names are UTF-8 in the file and CP437
// in memory, so the name is converted back here.
void read_row(const Statement& select, Account& account, std::string& hash) {
    account.id = select.number(0);
    account.name = utf8_to_cp437(select.text(1));
    hash = select.text(2);
    account.sysop = select.number(3) != 0;
    account.locked = select.number(4) != 0;
    account.created = select.number(5);
    account.last_login = select.number(6);
    account.chat_view = select.text(7);
    account.failed_logins = static_cast<int>(select.number(8));
    account.last_failed_from = select.text(9);
}

}  // namespace

// The process id is kept for usable(), which refuses the connection in a forked child.
AccountStore::AccountStore(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)), opened_by_(::getpid()) {}

// Also runs when open() gives up halfway, and so closes the handle on each of its error paths; a
// null handle is allowed.
AccountStore::~AccountStore() { ::sqlite3_close_v2(db_); }

std::unique_ptr<AccountStore> AccountStore::open(const std::string& path, std::string& error) {
    // Both checks come before SQLite opens the file, since it may play back a journal lying beside
    // it.
    if (!create_if_missing(path, error) || !only_ours(path, error)) return nullptr;
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE, as the file exists by now with its mode set.
    int rc = ::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // The store owns the handle before rc is looked at, because SQLite usually hands one out even
    // when opening fails, and it must still be closed.
    std::unique_ptr<AccountStore> store(new AccountStore(db, path));
    if (rc != SQLITE_OK) {
        // The handle is null when SQLite had no memory for it; the text then comes from the code
        // alone.
        error = "cannot open " + path + ": " + (db ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(rc));
        return nullptr;
    }
    // SQLite may fall back to read-only and still report success, so this has to be asked for
    // separately.
    if (::sqlite3_db_readonly(db, "main") == 1) {
        error = path + " cannot be written by this user";
        return nullptr;
    }
    ::sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Comes after the busy timeout is set, so that a process which finds another one migrating
    // waits for it instead of failing at once.
    if (!store->bring_up_to_date(error)) return nullptr;
    // A deleted account's name and hash do not stay behind in free pages.
    ::sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
    return store;
}

// nullopt means the read failed, which must stay distinct from 0, the version of a new file:
// taking a failure for 0 would start the migration from the first step.
std::optional<int> AccountStore::schema_version() const {
    Statement pragma(db_, "PRAGMA user_version");
    if (pragma.step() != SQLITE_ROW) return std::nullopt;
    return static_cast<int>(pragma.number(0));
}

bool AccountStore::bring_up_to_date(std::string& error) {
    const std::string newer = path_ + " was written by a newer torvel-bbs (schema version ";
    const std::string knows = "; this one knows up to " + std::to_string(kSchemaVersion) + ")";
    std::optional<int> version = schema_version();
    // The usual case ends here, without taking the write lock.
    if (version && *version == kSchemaVersion) return true;
    if (version && *version > kSchemaVersion) {
        error = newer + std::to_string(*version) + knows;
        return false;
    }
    // Another process may be doing the same: looked at again under the lock.
    Transaction transaction(db_);
    if (transaction.begun()) version = schema_version();
    if (!transaction.begun() || !version) {
        error = path_ + ": " + ::sqlite3_errmsg(db_);
        return false;
    }
    if (*version > kSchemaVersion) {
        error = newer + std::to_string(*version) + knows;
        return false;
    }
    // If another process has migrated the file in the meantime, the versions are equal and an
    // empty transaction is committed. If a step fails, the rollback takes back the steps before it
    // too, as SQLite's schema changes belong to the transaction.
    if (*version < kSchemaVersion && !migrate(*version, error)) return false;
    if (!transaction.commit()) {
        error = path_ + ": " + ::sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Runs inside the caller's transaction and leaves the commit to it.
bool AccountStore::migrate(int from, std::string& error) {
    // Version 0 is a new file, but also any database whose program never set user_version; tables
    // already present tell the second from the first.
    if (from == 0) {
        Statement tables(db_, "SELECT count(*) FROM sqlite_master");
        if (tables.step() != SQLITE_ROW || tables.number(0) != 0) {
            error = path_ + " holds another program's tables, not the accounts";
            return false;
        }
    }
    // kSteps[n] leads from version n to n + 1: a file at version 3 runs kSteps[3] and kSteps[4]
    // and ends at 5.
    for (int step = from; step < kSchemaVersion; ++step) {
        if (::sqlite3_exec(db_, kSteps[step], nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = path_ + ": schema version " + std::to_string(step + 1) + ": " + ::sqlite3_errmsg(db_);
            return false;
        }
    }
    // Not a value from outside: bound parameters cannot go into a PRAGMA.
    const std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (::sqlite3_exec(db_, set_version.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = path_ + ": " + ::sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// SQLite's connections must not be used on both sides of a fork().
bool AccountStore::usable() const {
    // Cleared here so that text found in error_ afterwards comes from the current call;
    // find_row()'s callers depend on that.
    error_.clear();
    if (::getpid() == opened_by_) return true;
    error_ = path_ + " was opened by another process";
    return false;
}

// Call it right after the SQLite call that failed, before another one on the connection replaces
// the message. It returns false so that callers can return its result directly.
bool AccountStore::failed(const char* what) const {
    error_ = std::string("cannot ") + what + " " + path_ + ": " + ::sqlite3_errmsg(db_);
    return false;
}

// nullopt stands for both no such account and a failed read; error_ is empty in the first case and
// set in the second.
std::optional<AccountStore::Row> AccountStore::find_row(std::string_view cp437_name) const {
    if (!usable()) return std::nullopt;
    Statement select(db_, std::string("SELECT ") + kColumns + " FROM accounts WHERE name_key = ?");
    select.bind(key_text(cp437_name));
    int rc = select.step();
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) failed("read");
        return std::nullopt;
    }
    Row row;
    read_row(select, row.account, row.hash);
    return row;
}

std::optional<Account> AccountStore::find(std::string_view cp437_name) const {
    std::optional<Row> row = find_row(cp437_name);
    if (!row) return std::nullopt;
    return row->account;
}

// Empty, with error_ set, when the name or the password cannot be taken.
std::string AccountStore::new_hash(std::string_view cp437_name, std::string_view utf8_password) {
    // The key is tested, not the name, because all names with an empty key would compete for a
    // single place under the UNIQUE index.
    if (key_text(cp437_name).empty() || utf8_password.empty()) {
        error_ = key_text(cp437_name).empty() ? "a name of blanks alone" : "an empty password";
        return {};
    }
    std::string hash = hash_password(utf8_password);
    if (hash.empty()) error_ = "cannot hash the password (out of memory)";
    return hash;
}

// Leaves the test for a taken name to the UNIQUE index, which holds across processes. Columns not
// listed take their defaults: not locked, never logged in.
AccountStore::Added AccountStore::insert(std::string_view cp437_name, const std::string& hash, bool sysop) {
    Statement insert(
        db_, "INSERT INTO accounts (name, name_key, password_hash, sysop, created) VALUES (?, ?, ?, ?, ?)");
    insert.bind(cp437_to_utf8(cp437_name))
        .bind(key_text(cp437_name))
        .bind(hash)
        .bind(std::int64_t{sysop})
        .bind(now());
    // A clash may come back as an extended code, whose low byte is the plain one:
    // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
    int rc = insert.step();
    if (rc == SQLITE_DONE) return Added::Yes;
    // The same name registered by another node since the look above.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return Added::Taken;
    failed("write");
    return Added::Error;
}

AccountStore::Added AccountStore::add(std::string_view cp437_name, std::string_view utf8_password,
                                      bool sysop) {
    // Looked up before hashing, so that a taken name does not cost a hash.
    if (find_row(cp437_name)) return Added::Taken;
    // No row and no error means the name is free; with an error, nothing is known about it.
    if (!error_.empty()) return Added::Error;
    std::string hash = new_hash(cp437_name, utf8_password);
    if (hash.empty()) return Added::Error;
    return insert(cp437_name, hash, sysop);
}

// The scope is the primary key, so the insert adds a row for the first refusal only:
// sqlite3_changes() gives 1 then, and 0 for later ones until the row expires and is deleted.
RoomVerdict AccountStore::refused(Room why, const std::string& scope, std::int64_t until) {
    Statement note(db_, "INSERT OR IGNORE INTO registration_notices (scope, until) VALUES (?, ?)");
    if (note.bind(scope).bind(until).step() != SQLITE_DONE) failed("write");
    return {why, ::sqlite3_changes(db_) == 1};
}

namespace {

// The count and the oldest time of the registrations since `since`, from
// `address` or (empty) from all.
std::pair<std::int64_t, std::int64_t> registrations_since(sqlite3* db, std::int64_t since,
                                                          const std::string& address) {
    // Over no rows min(at) is NULL, which number() reads as 0. The address itself is bound, never
    // joined into the text.
    Statement count(db, std::string("SELECT count(*), min(at) FROM registrations WHERE at > ?") +
                            (address.empty() ? "" : " AND address = ?"));
    count.bind(since);
    if (!address.empty()) count.bind(address);
    // -1 marks a failed read, as no count can be negative.
    if (count.step() != SQLITE_ROW) return {-1, 0};
    return {count.number(0), count.number(1)};
}

}  // namespace

// The caller must hold the write transaction, so that no other process can register between this
// count and the insert that relies on it.
RoomVerdict AccountStore::room_within_transaction(const RegistrationQuota& quota, std::int64_t at) {
    const std::int64_t since = at - quota.window_seconds;
    // The bounds here and in the count must agree. With at 10000 and a window of 3600, a
    // registration at 6400 is forgotten and one at 6401 still counts.
    Statement forget(db_, "DELETE FROM registrations WHERE at <= ?");
    Statement forget_notices(db_, "DELETE FROM registration_notices WHERE until <= ?");
    if (forget.bind(since).step() != SQLITE_DONE || forget_notices.bind(at).step() != SQLITE_DONE) {
        failed("write");
        return {Room::Error};
    }
    // The address comes first, so a caller over both limits is told NoneFromAddress.
    const std::pair<std::string, Room> limits[] = {{quota.address, Room::NoneFromAddress},
                                                   {std::string(), Room::NoneAtAll}};
    for (const auto& [address, why] : limits) {
        const int most = why == Room::NoneFromAddress ? quota.per_address : quota.overall;
        // An empty address would make registrations_since() count all of them, so the limit per
        // address is left out then.
        if (most <= 0 || (why == Room::NoneFromAddress && address.empty())) continue;
        auto [made, oldest] = registrations_since(db_, since, address);
        if (made < 0) {
            failed("read");
            return {Room::Error};
        }
        // Room returns when the oldest registration leaves the window. With a limit of 3, a window
        // of 3600 and registrations at 1000, 1500 and 2000, the notice lasts until 4600, when the
        // one at 1000 is deleted as well.
        if (made >= most)
            return refused(why, address.empty() ? kAllAddresses : address, oldest + quota.window_seconds);
    }
    return {Room::Yes};
}

// Needs a write transaction although it only asks, since it deletes old rows and may add a notice.
// The answer reserves nothing; register_caller() counts again.
RoomVerdict AccountStore::room_to_register(const RegistrationQuota& quota) {
    if (!usable()) return {Room::Error};
    Transaction transaction(db_);
    if (!transaction.begun()) {
        failed("write");
        return {Room::Error};
    }
    RoomVerdict verdict = room_within_transaction(quota, now());
    if (!transaction.commit()) failed("write");
    return verdict;
}

AccountStore::Registered AccountStore::register_caller(std::string_view cp437_name,
                                                       std::string_view utf8_password,
                                                       const RegistrationQuota& quota) {
    if (!usable()) return {Added::Error, {Room::Error}};
    // Hashed first: the write lock is not held for the hash's time.
    std::string hash = new_hash(cp437_name, utf8_password);
    if (hash.empty()) return {Added::Error, {Room::Error}};
    Transaction transaction(db_);
    if (!transaction.begun()) {
        failed("write");
        return {Added::Error, {Room::Error}};
    }
    // One time for both the quota and the new row, so that they are measured against the same
    // window.
    const std::int64_t at = now();
    Registered result;
    result.room = room_within_transaction(quota, at);
    if (result.room.room != Room::Yes) {
        // The notice is kept all the same.
        transaction.commit();
        return result;
    }
    result.added = insert(cp437_name, hash, false);
    if (result.added != Added::Yes) return result;
    Statement count(db_, "INSERT INTO registrations (address, at) VALUES (?, ?)");
    // The account and its count are committed together: if either write fails, the rollback takes
    // the account back too.
    if (count.bind(quota.address).bind(at).step() != SQLITE_DONE || !transaction.commit()) {
        failed("write");
        result.added = Added::Error;
    }
    return result;
}

AccountStore::Verdict AccountStore::log_in(std::string_view cp437_name, std::string_view utf8_password,
                                           Account* account, std::string_view address, TryNote* note) {
    TryNote unused;
    // Refers to the caller's note or to a local one, so the code below needs no null tests.
    TryNote& told = note ? *note : unused;
    told = {};
    std::optional<Row> row = find_row(cp437_name);
    if (!row) {
        // Spends a check's time so that a quick answer does not give away that the name is
        // unknown. A failed read ends here as well, with error_ set.
        spend_check_time(utf8_password);
        return Verdict::NoSuchName;
    }
    if (account) *account = row->account;
    if (row->account.locked) {
        spend_check_time(utf8_password);
        return Verdict::Locked;
    }
    const std::int64_t at = now_ms();
    // Comes before the password check: tries made at the same moment would otherwise all be
    // checked before any of them was counted.
    told.wait_ms = claim_try(row->account.id, at);
    if (told.wait_ms > 0) return Verdict::Wait;
    if (!password_matches(row->hash, utf8_password)) {
        // The failure's row is already there from claim_try(), so only the account's counters are
        // left to update.
        told.streak_began = note_failure(row->account.id, address, at);
        return Verdict::WrongPassword;
    }
    note_login(*row, utf8_password);
    return Verdict::Ok;
}

// Oldest first, as accounts::guess_wait_ms() takes the last element for the latest failure.
std::vector<std::int64_t> AccountStore::recent_failures(std::int64_t account_id, std::int64_t at) const {
    std::vector<std::int64_t> times;
    Statement select(db_, "SELECT at FROM login_failures WHERE account_id = ? AND at > ? ORDER BY at");
    select.bind(account_id).bind(at - guesses_.window_ms);
    while (select.step() == SQLITE_ROW) times.push_back(select.number(0));
    return times;
}

std::int64_t AccountStore::guess_wait_ms(std::string_view cp437_name) const {
    std::optional<Row> row = find_row(cp437_name);
    if (!row) return 0;
    const std::int64_t at = now_ms();
    // Qualified because the member function of the same name hides the free one.
    return accounts::guess_wait_ms(recent_failures(row->account.id, at), at, guesses_);
}

// The wait, or 0 with the try counted as failed until it proves right:
// tries at the same moment from other nodes see it and wait. A file that
// cannot be written waits for nobody.
std::int64_t AccountStore::claim_try(std::int64_t account_id, std::int64_t at) {
    Transaction transaction(db_);
    if (!transaction.begun()) {
        failed("write");
        return 0;
    }
    Statement forget(db_, "DELETE FROM login_failures WHERE account_id = ? AND at <= ?");
    // The result can be ignored: recent_failures() applies the same bound, so rows left behind do
    // not change the wait.
    forget.bind(account_id).bind(at - guesses_.window_ms).step();
    // This try is not in the list yet. With the default policy and five failures, the last one 400
    // ms ago, the wait is 600 and no row is added.
    const std::int64_t wait = accounts::guess_wait_ms(recent_failures(account_id, at), at, guesses_);
    if (wait == 0) {
        Statement claim(db_, "INSERT INTO login_failures (account_id, at) VALUES (?, ?)");
        if (claim.bind(account_id).bind(at).step() != SQLITE_DONE) failed("write");
    }
    if (!transaction.commit()) failed("write");
    return wait;
}

// Whether this failure began the account's waits (each streak logged once).
bool AccountStore::note_failure(std::int64_t account_id, std::string_view address, std::int64_t at) {
    Transaction transaction(db_);
    if (!transaction.begun()) return failed("write");
    Statement count(
        db_, "UPDATE accounts SET failed_logins = failed_logins + 1, last_failed_from = ? WHERE id = ?");
    if (count.bind(address).bind(account_id).step() != SQLITE_DONE) return failed("write");
    // The row claimed for this try is counted too, so with free_failures at 5 the fifth failure is
    // the one that begins the waits.
    const bool waits = std::ssize(recent_failures(account_id, at)) >= guesses_.free_failures;
    // Past the limit the update matches only while guesses_logged is 0, so just the first such
    // failure changes a row. Below the limit the mark is taken back, and a later streak can be
    // logged again.
    Statement mark(db_, waits ? "UPDATE accounts SET guesses_logged = 1 WHERE id = ? AND guesses_logged = 0"
                              : "UPDATE accounts SET guesses_logged = 0 WHERE id = ?");
    if (mark.bind(account_id).step() != SQLITE_DONE) return failed("write");
    const bool began = waits && ::sqlite3_changes(db_) == 1;
    // When the commit fails the mark is rolled back too, so the beginning is not reported.
    return transaction.commit() && began;
}

// A caller with the right password gets in even when this cannot be written.
void AccountStore::note_login(const Row& row, std::string_view utf8_password) {
    Statement update(db_,
                     "UPDATE accounts SET last_login = ?, failed_logins = 0, last_failed_from = '', "
                     "guesses_logged = 0 WHERE id = ?");
    if (update.bind(now()).bind(row.account.id).step() != SQLITE_DONE) failed("write");
    // Also removes the row that claim_try() added for this successful try.
    Statement forget(db_, "DELETE FROM login_failures WHERE account_id = ?");
    if (forget.bind(row.account.id).step() != SQLITE_DONE) failed("write");
    // Hashes made under older limits are made again while the password is at hand.
    if (!needs_rehash(row.hash)) return;
    std::string hash = hash_password(utf8_password);
    // The old hash stays valid, and the next login tries again.
    if (hash.empty()) return;
    // Matching the old hash as well keeps a password that another process set in the meantime from
    // being overwritten.
    Statement rehash(db_, "UPDATE accounts SET password_hash = ? WHERE id = ? AND password_hash = ?");
    if (rehash.bind(hash).bind(row.account.id).bind(row.hash).step() != SQLITE_DONE) failed("write");
}

bool AccountStore::set_password(std::string_view cp437_name, std::string_view utf8_password) {
    if (utf8_password.empty() || !find_row(cp437_name)) {
        if (error_.empty()) error_ = utf8_password.empty() ? "an empty password" : "no such account";
        return false;
    }
    std::string hash = hash_password(utf8_password);
    if (hash.empty()) {
        error_ = "cannot hash the password (out of memory)";
        return false;
    }
    Statement update(db_, "UPDATE accounts SET password_hash = ? WHERE name_key = ?");
    if (update.bind(hash).bind(key_text(cp437_name)).step() != SQLITE_DONE) return failed("write");
    // Catches an account removed between the look above and the update.
    return changed_one();
}

bool AccountStore::set_locked(std::string_view cp437_name, bool locked) {
    if (!usable()) return false;
    Statement update(db_, "UPDATE accounts SET locked = ? WHERE name_key = ?");
    if (update.bind(std::int64_t{locked}).bind(key_text(cp437_name)).step() != SQLITE_DONE)
        return failed("write");
    return changed_one();
}

bool AccountStore::set_chat_view(std::string_view cp437_name, std::string_view view) {
    if (!usable()) return false;
    Statement update(db_, "UPDATE accounts SET chat_view = ? WHERE name_key = ?");
    if (update.bind(view).bind(key_text(cp437_name)).step() != SQLITE_DONE) return failed("write");
    return changed_one();
}

bool AccountStore::remove(std::string_view cp437_name) {
    if (!usable()) return false;
    // Goes first, as the account's row is needed to find its id. SQLite may give a freed id to a
    // new account, which would then inherit leftover failures and their waits.
    Statement failures(
        db_, "DELETE FROM login_failures WHERE account_id IN (SELECT id FROM accounts WHERE name_key = ?)");
    if (failures.bind(key_text(cp437_name)).step() != SQLITE_DONE) return failed("write");
    Statement erase(db_, "DELETE FROM accounts WHERE name_key = ?");
    if (erase.bind(key_text(cp437_name)).step() != SQLITE_DONE) return failed("write");
    return changed_one();
}

// Looks at the latest write on the connection, so it must follow that write directly. SQLite
// counts matched rows even when the value stays the same: locking a locked account still succeeds.
bool AccountStore::changed_one() const {
    if (::sqlite3_changes(db_) == 1) return true;
    error_ = "no such account";
    return false;
}

std::vector<Account> AccountStore::list() const {
    std::vector<Account> accounts;
    if (!usable()) return accounts;
    Statement select(db_, std::string("SELECT ") + kColumns + " FROM accounts");
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        Account account;
        std::string hash;
        read_row(select, account, hash);
        accounts.push_back(std::move(account));
    }
    // The accounts read before an error are still returned, so a caller has to look at error() to
    // know whether the list is complete.
    if (rc != SQLITE_DONE) failed("read");
    // Sorted here by the CP437 key, since the file holds the keys as UTF-8, whose byte order may
    // differ.
    std::ranges::sort(accounts, [](const Account& a, const Account& b) {
        return std::pair(name_key(a.name), a.id) < std::pair(name_key(b.name), b.id);
    });
    return accounts;
}

}  // namespace torvel::accounts
