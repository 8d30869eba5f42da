// The accounts: when two names are one, password hashes, the database that
// several node processes share, and the sysop's user command on it.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts/account_store.h"
#include "accounts/names.h"
#include "accounts/password.h"
#include "bbs/user_command.h"
#include "tests/support/temp_dir.h"

namespace torvel::accounts {
namespace {

using Added = AccountStore::Added;
using Verdict = AccountStore::Verdict;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The key folds case, CP437's accented capitals included (0x9A becomes 0x81), trims blanks at both
// ends, makes a run of blanks one, and drops punctuation from the end. Punctuation at the start or
// in the middle stays, so "-Anna" and "Anna-Maria" are names of their own. A name of nothing but
// punctuation keeps it, because dropping it would leave an empty key.
TEST(AccountNames, LookAlikeNamesShareAKey) {
    const struct {
        const char* name;
        const char* key;
    } rows[] = {
        {"Anna", "anna"},
        {"  ANNA  ", "anna"},
        {"Anna   Maria", "anna maria"},
        {"Anna \xFF Maria\xFF", "anna maria"},  // CP437's no-break space
        {"Anna.", "anna"},
        {"Anna !?", "anna"},
        {"Anna~_-'\"", "anna"},
        {"Anna-Maria", "anna-maria"},
        {"-Anna", "-anna"},
        {"R2D2", "r2d2"},
        {"J\x9Argen", "j\x81rgen"},
        {"\x80\x8E\x8F\x90\x92\x99\x9A\xA5", "\x87\x84\x86\x82\x91\x94\x81\xA4"},
        {"\x87\x84\x86\x82\x91\x94\x81\xA4\xE1", "\x87\x84\x86\x82\x91\x94\x81\xA4\xE1"},
        {"Bob (guest)", "bob (guest"},
        {"???", "???"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(name_key(row.name), row.key);
        // A key put through the function again must come out the same; otherwise looking up an
        // account by its key could miss it.
        EXPECT_EQ(name_key(row.key), row.key);
    }
    // Follows from keeping pure punctuation: with empty keys these two names would collide.
    EXPECT_NE(name_key("?"), name_key("!"));
}

// This key is looser than name_key: 0 counts as o, 5 as s, and both 1 and i as l, so "A1l" and
// "AIL" become "all". The 2 is not taken for a z, and a longer name such as "Sysops" stays apart.
TEST(AccountNames, DigitsThatPassForLettersShareALookAlikeKey) {
    for (const char* name : {"Sysop", "SYSOP", "Sys0p", "5ysop", "SY5OP.", "sysop"})
        EXPECT_EQ(lookalike_key(name), "sysop") << name;
    for (const char* name : {"All", "A1l", "AIL", "a11"}) EXPECT_EQ(lookalike_key(name), "all") << name;
    EXPECT_NE(lookalike_key("Sysops"), lookalike_key("Sysop"));
    EXPECT_NE(lookalike_key("R2D2"), lookalike_key("RZDZ"));
}

// The salt makes two hashes of one password differ, so hashes can be checked with password_matches
// but not compared with each other. An empty or malformed stored hash must match nothing, not even
// the right password.
TEST(AccountPassword, HashesAreSaltedArgon2idAndCheckOnlyTheirPassword) {
    const std::string password = "sch\xC3\xB6nes Wetter";
    const std::string hash = hash_password(password);
    ASSERT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_FALSE(contains(hash, "Wetter"));
    EXPECT_TRUE(password_matches(hash, password));
    EXPECT_FALSE(password_matches(hash, "schoenes Wetter"));
    EXPECT_FALSE(password_matches(hash, ""));
    // A fresh hash has to meet the current limits; if it did not, a login would go on replacing
    // hashes made a moment before.
    EXPECT_FALSE(needs_rehash(hash));
    const std::string again = hash_password(password);
    EXPECT_NE(again, hash);
    EXPECT_TRUE(password_matches(again, password));
    EXPECT_FALSE(password_matches("", password));
    EXPECT_FALSE(password_matches("not a hash", password));
}

TEST(AccountPassword, WipeLeavesNothingOfTheSecret) {
    std::string secret = "geheim-123";
    // Address and length are noted first, since the string is empty afterwards. The check then
    // looks at the ten bytes themselves: an empty string alone would not show that they were
    // overwritten.
    const char* bytes = secret.data();
    const std::size_t size = secret.size();
    wipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(std::count(bytes, bytes + size, '\0'), static_cast<std::ptrdiff_t>(size));
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Each test gets its own directory and so its own database. The directory must be declared before
// the path, which is built from it when the fixture is constructed.
class AccountStoreTest : public ::testing::Test {
public:
    testing::TempDir dir;
    const std::string path = dir.file(kAccountsFileName);

    // Each call makes a new connection to the same file. GoogleTest's ASSERT macros cannot be used
    // in a function that returns a value, so a failure is noted here with its reason and the null
    // pointer goes back; the tests assert it before they go on.
    std::unique_ptr<AccountStore> open() const {
        std::string error;
        std::unique_ptr<AccountStore> store = AccountStore::open(path, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
};

TEST_F(AccountStoreTest, AnAccountIsFoundUnderEachLookAlikeNameAndTakesNoSecond) {
    auto store = open();
    ASSERT_TRUE(store);
    // The clock is read on both sides of the add, so the check on the creation time holds even
    // when a second turns over in between.
    const std::int64_t before = unix_now();
    ASSERT_EQ(store->add("J\x9Argen", "geheim-123", true), Added::Yes);
    const std::int64_t after = unix_now();
    ASSERT_EQ(store->add("Bob", "geheim-456", false), Added::Yes);
    for (const char* name : {"J\x9Argen", "j\x81rgen", "  J\x9ARGEN !"}) {
        SCOPED_TRACE(name);
        std::optional<Account> found = store->find(name);
        ASSERT_TRUE(found);
        // The spelling given at registration is kept for show, whichever look-alike was used to
        // find the account.
        EXPECT_EQ(found->name, "J\x9Argen");
        EXPECT_TRUE(found->sysop);
        EXPECT_FALSE(found->locked);
        EXPECT_GE(found->created, before);
        EXPECT_LE(found->created, after);
        EXPECT_EQ(found->last_login, 0);
        // Taken must come back under each spelling, not just under the stored one, or a second
        // caller could pass for the first.
        EXPECT_EQ(store->add(name, "another-one", false), Added::Taken);
    }
    std::optional<Account> bob = store->find("bob");
    ASSERT_TRUE(bob);
    EXPECT_FALSE(bob->sysop);
    EXPECT_NE(bob->id, store->find("J\x9Argen")->id);
    EXPECT_FALSE(store->find("Bobby"));
    // Names that were not found or were already taken are ordinary answers and leave no error text
    // behind.
    EXPECT_EQ(store->error(), "");
}

TEST_F(AccountStoreTest, LogInTellsEachCase) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "right-one", false), Added::Yes);
    const struct {
        const char* name;
        const char* password;
        Verdict verdict;
    } rows[] = {
        {"Anna", "right-one", Verdict::Ok},
        {"anna.", "right-one", Verdict::Ok},
        {"Anna", "Right-one", Verdict::WrongPassword},
        {"Anna", "", Verdict::WrongPassword},
        {"Nobody", "right-one", Verdict::NoSuchName},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " / " + row.password);
        Account account;
        // A marker that shows whether log_in wrote to the account. It is filled in for a wrong
        // password too, but left alone when there is no such name.
        account.name = "untouched";
        EXPECT_EQ(store->log_in(row.name, row.password, &account), row.verdict);
        EXPECT_EQ(account.name, row.verdict == Verdict::NoSuchName ? "untouched" : "Anna");
    }
}

// A wrong try leaves the time at 0. The right one sets it in the file, while the account handed
// out still carries the old value, so a caller of log_in can tell when the previous login was.
TEST_F(AccountStoreTest, OnlyARightPasswordSetsTheLastLogin) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "right-one", false), Added::Yes);
    ASSERT_EQ(store->log_in("Anna", "wrong-one"), Verdict::WrongPassword);
    EXPECT_EQ(store->find("Anna")->last_login, 0);
    const std::int64_t before = unix_now();
    Account account;
    ASSERT_EQ(store->log_in("Anna", "right-one", &account), Verdict::Ok);
    // As it was before this login.
    EXPECT_EQ(account.last_login, 0);
    const std::int64_t last = store->find("Anna")->last_login;
    EXPECT_GE(last, before);
    EXPECT_LE(last, unix_now());
}

// The lock outranks the password: right and wrong ones get the same verdict, so a locked account
// does not give away which was right. The refused logins leave the last login at 0, and unlocking
// brings the old password back into use.
TEST_F(AccountStoreTest, ALockedAccountIsLockedWhateverThePassword) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "right-one", false), Added::Yes);
    ASSERT_TRUE(store->set_locked("ANNA", true));
    EXPECT_TRUE(store->find("Anna")->locked);
    Account account;
    EXPECT_EQ(store->log_in("Anna", "right-one", &account), Verdict::Locked);
    EXPECT_TRUE(account.locked);
    EXPECT_EQ(store->log_in("Anna", "wrong-one"), Verdict::Locked);
    EXPECT_EQ(store->find("Anna")->last_login, 0);
    ASSERT_TRUE(store->set_locked("anna", false));
    EXPECT_EQ(store->log_in("Anna", "right-one"), Verdict::Ok);
    EXPECT_FALSE(store->set_locked("Nobody", true));
    // For a change, unlike for a search, an unknown name is a failure with a text to go with it.
    EXPECT_NE(store->error(), "");
}

TEST_F(AccountStoreTest, ANewPasswordReplacesTheOld) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "first-one", false), Added::Yes);
    ASSERT_TRUE(store->set_password("anna!", "second-one"));
    EXPECT_EQ(store->log_in("Anna", "first-one"), Verdict::WrongPassword);
    EXPECT_EQ(store->log_in("Anna", "second-one"), Verdict::Ok);
    // Two changes that must be refused: an empty password and an unknown name. The login after
    // them shows that the hash in the file was left as it was.
    EXPECT_FALSE(store->set_password("Anna", ""));
    EXPECT_FALSE(store->set_password("Nobody", "third-one"));
    EXPECT_EQ(store->log_in("Anna", "second-one"), Verdict::Ok);
}

TEST_F(AccountStoreTest, ADeletedAccountIsGoneAndItsNameFreeAgain) {
    auto store = open();
    ASSERT_TRUE(store);
    // The first account is a sysop and its successor is not. The last check would fail if anything
    // of the deleted row passed on to the next holder of the name.
    ASSERT_EQ(store->add("Anna", "first-one", true), Added::Yes);
    ASSERT_TRUE(store->remove("anna."));
    EXPECT_FALSE(store->find("Anna"));
    // A deleted account answers like one that never was, not with a wrong password.
    EXPECT_EQ(store->log_in("Anna", "first-one"), Verdict::NoSuchName);
    EXPECT_FALSE(store->remove("Anna"));
    ASSERT_EQ(store->add("ANNA", "second-one", false), Added::Yes);
    EXPECT_EQ(store->find("anna")->name, "ANNA");
    EXPECT_FALSE(store->find("anna")->sysop);
}

TEST_F(AccountStoreTest, TheListIsInTheOrderOfTheKeys) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->list().empty());
    // Added out of order, with the sysop flag on bob alone and later the lock on carl. The flags
    // checked below thus also show that each stays with its own account once the list is sorted.
    for (const char* name : {"carl", "\x8Erger", "Anna", "bob"})
        ASSERT_EQ(store->add(name, "geheim-123", std::string(name) == "bob"), Added::Yes);
    ASSERT_TRUE(store->set_locked("carl", true));
    std::vector<Account> accounts = store->list();
    ASSERT_EQ(accounts.size(), 4u);
    // 0x84, the key's first byte of "\x8Erger", comes after ASCII.
    const char* order[] = {"Anna", "bob", "carl", "\x8Erger"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(accounts[i].name, order[i]) << i;
    EXPECT_TRUE(accounts[1].sysop);
    EXPECT_FALSE(accounts[0].sysop);
    EXPECT_TRUE(accounts[2].locked);
    EXPECT_FALSE(accounts[3].locked);
    EXPECT_EQ(store->error(), "");
}

// Both are Error and not Taken, since no other account is in the way. Blanks alone would give an
// empty key, which every other blank name would share.
TEST_F(AccountStoreTest, NoAccountOfBlanksAloneNorWithAnEmptyPassword) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->add("   ", "geheim-123", false), Added::Error);
    EXPECT_EQ(store->add("Anna", "", false), Added::Error);
    EXPECT_TRUE(store->list().empty());
}

// The time a wrong password costs, at the least, of three tries.
std::chrono::steady_clock::duration fastest_of_three(const std::function<void()>& check) {
    // Starts at the largest value so that the first try replaces it. The minimum is used because
    // other load on the machine can lengthen a try but not shorten it.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        check();
        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    return fastest;
}

// A busy machine only makes either slower; a name answered at once would
// be thousands of times faster.
TEST_F(AccountStoreTest, AnUnknownNameTakesAsLongAsAWrongPassword) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "right-one", false), Added::Yes);
    auto wrong =
        fastest_of_three([&] { EXPECT_EQ(store->log_in("Anna", "wrong-one"), Verdict::WrongPassword); });
    auto unknown =
        fastest_of_three([&] { EXPECT_EQ(store->log_in("Nobody", "wrong-one"), Verdict::NoSuchName); });
    // The factor leaves room for noise: if a wrong password takes 80 ms, an unknown name passes
    // from 20 ms upwards. The test is one-sided, as the danger is an unknown name that is answered
    // faster, which would tell a guesser which names exist.
    EXPECT_GE(unknown * 4, wrong) << "unknown " << unknown.count() << ", wrong " << wrong.count();
}

// The wait counts from the last failure and is 1 s at the fifth, doubling with each further one:
// the tenth gives 32 s, the eleventh would give 64 s and is cut to 60 s. With failures at 0 to 4
// ms and the clock at 404, 400 ms have passed and 600 remain. Forty failures show that the cap
// still holds far past the point where it is first reached.
TEST(Guesses, PastFiveWithinTheWindowEachTryWaitsTwiceAsLongUpToAMinute) {
    const GuessPolicy policy;  // 5 free, 15 minutes, 1 s doubling to 60 s
    // The rows near 15 minutes test the edge of the window. A failure exactly 15 minutes old no
    // longer counts: of six, five remain, the last 1 ms ago, which leaves 999. With the first at 1
    // ms instead of 0 it still counts, six make a wait of 2 s, and 1,999 remain.
    const std::int64_t minute = 60'000;
    auto at = [](std::initializer_list<std::int64_t> times) { return std::vector<std::int64_t>(times); };
    const struct {
        const char* what;
        std::vector<std::int64_t> failures;
        std::int64_t now;
        std::int64_t wait;
    } rows[] = {
        {"none", {}, 0, 0},
        {"four", at({0, 1, 2, 3}), 3, 0},
        {"five", at({0, 1, 2, 3, 4}), 4, 1'000},
        {"five, part waited", at({0, 1, 2, 3, 4}), 404, 600},
        {"five, waited out", at({0, 1, 2, 3, 4}), 1'004, 0},
        {"six", at({0, 1, 2, 3, 4, 5}), 5, 2'000},
        {"eight", at({0, 1, 2, 3, 4, 5, 6, 7}), 7, 8'000},
        {"ten", at({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 9, 32'000},
        {"eleven: the cap", at({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 10, 60'000},
        {"forty", std::vector<std::int64_t>(40, 0), 0, 60'000},
        {"five, the first out of the window", at({0, minute, minute, minute, minute}), 15 * minute, 0},
        {"six, the first out of the window", at({0, minute, minute, minute, minute, 14 * minute}), 15 * minute, 0},
        {"six, the first just out", at({0, minute, minute, minute, minute, 15 * minute - 1}), 15 * minute, 999},
        {"six, all within", at({1, minute, minute, minute, minute, 15 * minute - 1}), 15 * minute, 1'999},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A pure function of the failure times, the present time and the policy, so the table
        // needs neither a database nor real waiting.
        EXPECT_EQ(guess_wait_ms(row.failures, row.now, policy), row.wait);
    }
    // Seconds are rounded up, so a caller who waits as long as told is not turned away again:
    // 8,001 ms are 9 seconds.
    EXPECT_EQ(wait_seconds(600), 1);
    EXPECT_EQ(wait_seconds(8'000), 8);
    EXPECT_EQ(wait_seconds(8'001), 9);
}

// Counted from any address in the file; the right password after the wait
// gets in, tells the count and the last address, and clears them.
TEST_F(AccountStoreTest, FailedLoginsMakeTheAccountWaitUntilTheRightPasswordClearsThem) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "right-one", false), Added::Yes);
    // Long enough that a slow password check on a busy machine does not outlast it.
    store->set_guess_policy({.free_failures = 3, .first_wait_ms = 5'000, .longest_wait_ms = 5'000});
    TryNote note;
    // Three different origins for one account: the failures are counted by account, so changing
    // the address does not win more tries. The last one is given as a network prefix and must come
    // back as the same text.
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "2001:db8::/64"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store->log_in("Anna", "wrong-one", nullptr, addresses[i], &note), Verdict::WrongPassword);
        // True for the third failure alone, the one that uses up the three free tries.
        EXPECT_EQ(note.streak_began, i == 2);
    }
    // Even the right password waits: the try is not checked.
    EXPECT_EQ(store->log_in("Anna", "right-one", nullptr, "127.0.0.9", &note), Verdict::Wait);
    // Some of the 5 s may have gone by since the third failure, so the remainder is checked as a
    // range and not as an exact number.
    EXPECT_GT(note.wait_ms, 0);
    EXPECT_LE(note.wait_ms, 5'000);
    // Asked under another spelling: the wait belongs to the account and not to the name as typed.
    EXPECT_GT(store->guess_wait_ms("ANNA"), 0);
    Account anna;
    // Still 3, so the try that was told to wait was not counted as a failure. If it were,
    // impatient retries would keep raising the count.
    ASSERT_EQ(store->find("Anna")->failed_logins, 3);
    // The wait should end after about 5 s. The 20 s limit is there for the failing case, where the
    // login below then reports the trouble instead of the loop running on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store->guess_wait_ms("Anna") > 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(20'000);
    ASSERT_EQ(store->log_in("Anna", "right-one", &anna, "127.0.0.9", &note), Verdict::Ok);
    // The account handed out shows the count as it stood before this login, while the file has
    // already been set back to 0.
    EXPECT_EQ(anna.failed_logins, 3);
    EXPECT_EQ(anna.last_failed_from, "2001:db8::/64");
    EXPECT_EQ(store->find("Anna")->failed_logins, 0);
    EXPECT_EQ(store->guess_wait_ms("Anna"), 0);
    // A fresh streak: the window was cleared too.
    EXPECT_EQ(store->log_in("Anna", "wrong-one", nullptr, "127.0.0.2", &note), Verdict::WrongPassword);
    EXPECT_FALSE(note.streak_began);
    // Were the three old failures still in the window, this single new one would bring a wait at
    // once.
    EXPECT_EQ(store->guess_wait_ms("Anna"), 0);
}

TEST_F(AccountStoreTest, TheFileIsTheOwnersAlone) {
    // A mask of 022 would leave a newly made file readable by others, so the 0600 found below must
    // come from the store itself. The old mask is put back right after the open, because it
    // belongs to the whole process.
    const mode_t was = ::umask(022);
    auto store = open();
    ::umask(was);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "geheim-123", false), Added::Yes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another user's file, or one another user could write or plant the
// journal beside: whoever did so would choose the sysops.
TEST_F(AccountStoreTest, AFileOrDirectoryOthersMayWriteIsRefused) {
    // Each row spoils one thing and keeps the other right, so the text expected can come from that
    // one cause. Even read access for others is refused, and the sticky bit of 01777 does not make
    // a directory acceptable.
    struct Row {
        const char* name;
        mode_t file_mode;
        mode_t dir_mode;
        const char* said;
    } rows[] = {
        {"a file all may read", 0644, 0700, "mode 0600"},
        {"a file all may write", 0666, 0700, "mode 0600"},
        {"a directory the group may write", 0600, 0770, "may be written by others"},
        {"a directory like /tmp", 0600, 01777, "may be written by others"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Makes the file in the first round, and in the later ones proves that the modes put back
        // at the end of the round are accepted again. The store returned is closed before the
        // modes change.
        ASSERT_TRUE(open());
        ASSERT_EQ(::chmod(path.c_str(), row.file_mode), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), row.dir_mode), 0);
        std::string error;
        EXPECT_FALSE(AccountStore::open(path, error));
        EXPECT_NE(error.find(row.said), std::string::npos) << error;
        ::chmod(dir.path().c_str(), 0700);
        ::chmod(path.c_str(), 0600);
    }
}

// What anyone who gets the file reads in it: names as UTF-8, hashes, and
// nothing of a password or of a deleted account.
TEST_F(AccountStoreTest, TheFileHoldsNoPasswordInTheClear) {
    const std::string first = "Geheimnis-4711", second = "Zweites-Passwort-99";
    {
        // The inner block closes the store before the file is read, so what is examined is the
        // finished database, with no transaction still under way.
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_EQ(store->add("J\x81rgen", first, false), Added::Yes);
        ASSERT_EQ(store->log_in("J\x81rgen", first), Verdict::Ok);
        ASSERT_TRUE(store->set_password("J\x81rgen", second));
        ASSERT_EQ(store->log_in("J\x81rgen", second), Verdict::Ok);
        ASSERT_EQ(store->add("Zelda-Xylophon", first, false), Added::Yes);
        // SQLite by default may leave the content of deleted rows in the file's free space. The
        // search for both spellings of this name below fails if that happens here.
        ASSERT_TRUE(store->remove("Zelda-Xylophon"));
    }
    const std::string bytes = testing::read_file(path);
    ASSERT_FALSE(bytes.empty());
    // The name went in with CP437's 0x81 and is stored as the two UTF-8 bytes C3 BC, which other
    // SQLite tools can read.
    EXPECT_TRUE(contains(bytes, "J\xC3\xBCrgen"));
    EXPECT_TRUE(contains(bytes, "$argon2id$"));
    // Parts of the passwords are looked for as well as the whole, since a remnant that was partly
    // overwritten would escape a search for the full text.
    for (const std::string& never : {first, second, std::string("Geheimnis"), std::string("Zweites"),
                                     std::string("Zelda"), std::string("zelda")})
        EXPECT_FALSE(contains(bytes, never)) << never;
    // A journal left behind could hold earlier pages of the database, so it must be gone once the
    // store is closed.
    EXPECT_FALSE(testing::file_exists(path + "-journal"));
}

// The file as an older torvel-bbs or another program left it.
class AccountSchema : public AccountStoreTest {
public:
    // Goes to SQLite directly and not through the store, so that a test can lay down tables and
    // version numbers which the store itself would not write. A statement that fails is reported
    // with its text, and the rest still run.
    void write_database(const std::vector<std::string>& statements) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(::sqlite3_open(path.c_str(), &db), SQLITE_OK);
        for (const std::string& sql : statements)
            EXPECT_EQ(::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        ::sqlite3_close(db);
        // As the program that wrote it left it.
        ::chmod(path.c_str(), 0600);
    }
    // Reads by a connection of its own, opened read-only so that looking changes nothing. Any step
    // that fails leaves -1, which differs from the version numbers and makes the comparison in the
    // test fail.
    std::int64_t number_from(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::int64_t number = -1;
        sqlite3_stmt* stmt = nullptr;
        if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            ::sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            ::sqlite3_step(stmt) == SQLITE_ROW)
            number = ::sqlite3_column_int64(stmt, 0);
        ::sqlite3_finalize(stmt);
        ::sqlite3_close(db);
        return number;
    }
    // The text is copied into the string before the statement is finalized, as SQLite's own buffer
    // does not outlive it. A failure gives an empty string.
    std::string text_from(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::string text;
        sqlite3_stmt* stmt = nullptr;
        if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            ::sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            ::sqlite3_step(stmt) == SQLITE_ROW)
            text = reinterpret_cast<const char*>(::sqlite3_column_text(stmt, 0));
        ::sqlite3_finalize(stmt);
        ::sqlite3_close(db);
        return text;
    }
};

// A hash under the smallest limits, such as an older program might have made.
std::string weak_hash(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    // sodium_init returns 1 when the library was initialised before, so just a negative value is a
    // failure. An empty result tells the test that no hash was made.
    if (::sodium_init() < 0 ||
        ::crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                            crypto_pwhash_MEMLIMIT_MIN) != 0)
        return {};
    return out;
}

TEST_F(AccountSchema, AFileOfVersionOneIsBroughtUpToDateWithItsAccounts) {
    const std::string hash = weak_hash("geheim-123");
    ASSERT_NE(hash, "");
    // This table has no columns for the lock or the last login. Opening it has to add what is
    // missing and still keep the name, hash, sysop flag and creation time of the row.
    write_database({
        "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE,"
        " password_hash TEXT NOT NULL, sysop INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL)",
        "INSERT INTO accounts (name, name_key, password_hash, sysop, created) VALUES"
        " ('J\xC3\xBCrgen', 'j\xC3\xBCrgen', '" +
            hash + "', 1, 1700000000)",
        "PRAGMA user_version = 1",
    });
    auto store = open();
    ASSERT_TRUE(store);
    // Checked through a separate connection, so the new version number is known to be in the file
    // and not just in the open store.
    EXPECT_EQ(number_from("PRAGMA user_version"), kSchemaVersion);
    // The lookup crosses two conversions: the CP437 capital 0x9A is folded to 0x81, and that has
    // to meet the key stored as UTF-8. The name then comes back in CP437.
    std::optional<Account> found = store->find("J\x9ARGEN");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "J\x81rgen");
    EXPECT_TRUE(found->sysop);
    EXPECT_FALSE(found->locked);
    EXPECT_EQ(found->created, 1700000000);
    EXPECT_EQ(found->last_login, 0);
    EXPECT_EQ(store->add("j\x81rgen.", "another-one", false), Added::Taken);
    // The weak hash is made again at the first login, with today's limits.
    ASSERT_EQ(store->log_in("J\x81rgen", "geheim-123"), Verdict::Ok);
    const std::string rehashed = text_from("SELECT password_hash FROM accounts");
    EXPECT_NE(rehashed, hash);
    EXPECT_FALSE(needs_rehash(rehashed)) << rehashed;
    // Logs in against the replaced hash, which shows that it was made from the same password.
    EXPECT_EQ(store->log_in("J\x81rgen", "geheim-123"), Verdict::Ok);
    EXPECT_TRUE(store->set_locked("J\x81rgen", true));
    // Opened again: nothing more to do.
    store.reset();
    // The first store was closed beforehand; assigning alone would open the second connection
    // while the first was still there. The lock set above must now be found in the file.
    store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->find("J\x81rgen")->locked);
}

TEST_F(AccountSchema, AFileOfANewerVersionIsLeftAsItIs) {
    // Counted from the present version, so the file stays "newer" when the schema moves on.
    const int newer = kSchemaVersion + 1;
    write_database({"CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT, something_new BLOB)",
                    "INSERT INTO accounts (name) VALUES ('Anna')",
                    "PRAGMA user_version = " + std::to_string(newer)});
    const std::string before = testing::read_file(path);
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    std::string error;
    EXPECT_FALSE(AccountStore::open(path, error));
    EXPECT_TRUE(contains(error, path)) << error;
    EXPECT_TRUE(contains(error, "newer")) << error;
    EXPECT_TRUE(contains(error, "version " + std::to_string(newer))) << error;
    EXPECT_EQ(testing::read_file(path), before);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    // Equal bytes alone would not show a file that was rewritten with the same content; the
    // modification time, down to the nanosecond, would.
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
}

TEST_F(AccountSchema, AFileThatHoldsNoAccountsIsRefusedAndLeftAsItIs) {
    const struct {
        const char* what;
        // The fixture is handed in, so that a row can use its path and its helper for writing a
        // database.
        std::function<void(AccountSchema&)> make;
        const char* said;
    } rows[] = {
        {"not a database",
         [](AccountSchema& t) {
             // Gets mode 0600 like the real file, so the refusal has to be about the content and
             // not about who may read it.
             testing::write_file(t.path, std::string(4096, 'x'));
             ::chmod(t.path.c_str(), 0600);
         },
         "not a database"},
        {"another program's tables",
         [](AccountSchema& t) {
             t.write_database({"CREATE TABLE notes (text TEXT)", "INSERT INTO notes VALUES ('hi')"});
         },
         "another program's tables"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(path.c_str());
        row.make(*this);
        // Read after the row has made its file and before the store sees it; the comparison at the
        // end shows that a refused file was not turned into an accounts database.
        const std::string before = testing::read_file(path);
        std::string error;
        EXPECT_FALSE(AccountStore::open(path, error));
        EXPECT_TRUE(contains(error, path)) << error;
        EXPECT_TRUE(contains(error, row.said)) << error;
        EXPECT_EQ(testing::read_file(path), before);
    }
}

// The store makes a missing file but not a missing directory. The message must carry both the path
// and the system's reason, or the sysop could not tell what to put right.
TEST_F(AccountSchema, AFileThatCannotBeMadeIsSaid) {
    const std::string nowhere = dir.file("missing/users.db");
    std::string error;
    EXPECT_FALSE(AccountStore::open(nowhere, error));
    EXPECT_TRUE(contains(error, nowhere)) << error;
    EXPECT_TRUE(contains(error, "No such file")) << error;
}

// Node processes, each with its own connection to the same file, all at the
// same moment: the children wait until the parent closes the pipe.
class AccountConcurrency : public AccountStoreTest {
public:
    // Returns one result per name, in the order of the names. Each child closes its own write end
    // and then blocks in read; when the parent closes its copy, the last one, all the reads end
    // together. A child that kept its write end open would hold itself and the others there.
    std::vector<Added> add_at_once(const std::vector<std::string>& names) const {
        int gate[2];
        if (::pipe(gate) != 0) return {};
        std::vector<pid_t> children;
        for (const std::string& name : names) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char byte;
                [[maybe_unused]] ssize_t got = ::read(gate[0], &byte, 1);
                std::string error;
                // Opened after the fork, because a connection must not be carried into another
                // process. The result travels back as the exit status, with 10 for a store that
                // did not open, a number outside those of Added. _exit leaves out the exit
                // handlers inherited from the test program.
                std::unique_ptr<AccountStore> store = AccountStore::open(path, error);
                ::_exit(store ? static_cast<int>(store->add(name, "geheim-123", false)) : 10);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        std::vector<Added> results;
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // A child that crashed or could not open the store is reported here, before its status
            // is turned into an Added value.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 2) << "exit " << WEXITSTATUS(status);
            results.push_back(static_cast<Added>(WEXITSTATUS(status)));
        }
        return results;
    }
};

TEST_F(AccountConcurrency, OfLookAlikeNamesAddedAtOnceOneGetsIn) {
    // The file does not exist yet: the processes also make it at once.
    std::vector<Added> results = add_at_once({"Anna", "anna.", " ANNA", "Anna!"});
    ASSERT_EQ(results.size(), 4u);
    // Which of the four wins depends on the scheduler, so the results are counted and not compared
    // by position.
    EXPECT_EQ(std::count(results.begin(), results.end(), Added::Yes), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), Added::Taken), 3);
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->list().size(), 1u);
}

TEST_F(AccountConcurrency, DifferentNamesAddedAtOnceAllGetIn) {
    std::vector<Added> results = add_at_once({"Anna", "Bob", "Carl", "Dora"});
    // The names do not clash, so four times Yes means that each process waited for its turn to
    // write; one that gave up on a locked file would show as an Error here.
    EXPECT_EQ(std::count(results.begin(), results.end(), Added::Yes), 4);
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->list().size(), 4u);
}

// A connection carried across fork() would share SQLite's locks with the
// parent's: the child is refused instead.
TEST_F(AccountConcurrency, AStoreOpenedBeforeForkIsRefusedInTheChild) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add("Anna", "geheim-123", false), Added::Yes);
    pid_t pid = ::fork();
    // A failed expectation in the child would not reach the parent's report, so the child sums up
    // its checks in one value and passes it on as its exit status.
    if (pid == 0) {
        const bool refused = !store->find("Anna") && contains(store->error(), "another process") &&
                             store->add("Bob", "geheim-123", false) == Added::Error &&
                             store->list().empty() && !store->set_locked("Anna", true) &&
                             !store->remove("Anna");
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's connection must still work after the child has come and gone, and none of the
    // child's attempted changes may have reached the file.
    EXPECT_TRUE(store->find("Anna"));
    EXPECT_FALSE(store->find("Anna")->locked);
    EXPECT_FALSE(store->find("Bob"));
}

}  // namespace
}  // namespace torvel::accounts

namespace torvel::bbs {
namespace {

using accounts::AccountStore;

// The helper of the same name above is in an unnamed namespace inside torvel::accounts and is not
// found from here.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// An empty text means no problem. Thirty characters are the longest name that passes; the next
// test has the refusal at 31. Blanks around a name and look-alike spellings are allowed, as the
// key takes care of them.
TEST(UserWords, WellFormedCommandsPass) {
    const std::vector<std::vector<std::string>> good = {
        {"user", "list"},
        {"user", "add", "Anna"},
        {"user", "add", "J\xC3\xBCrgen", "--sysop"},
        {"user", "add", "  Anna Maria  "},
        {"user", "passwd", "Anna"},
        {"user", "lock", "anna."},
        {"user", "unlock", "Anna"},
        {"user", "delete", "Anna"},
        {"user", "add", std::string(30, 'a')},
    };
    for (const auto& words : good) EXPECT_EQ(user_words_problem(words), "") << words.back();
}

// The words are judged before anything is looked up or opened. The escape character in a name is
// shown as "?", so an error message cannot send control codes to the sysop's terminal. The euro
// sign is refused because code page 437 has none, and the guest mark is recognised even with a
// full stop after it.
TEST(UserWords, EachMistakeIsNamed) {
    const struct {
        std::vector<std::string> words;
        const char* said;
    } rows[] = {
        {{"user"}, "user needs one of list, add"},
        {{"user", "list", "all"}, "user list takes nothing more, not all"},
        {{"user", "show", "Anna"}, "not a user command: show"},
        {{"user", "add"}, "usage: torvel-bbs user add NAME [--sysop]"},
        {{"user", "add", "Anna", "geheim-123"}, "never given here"},
        {{"user", "add", "Anna", "--sysop", "x"}, "usage: torvel-bbs user add"},
        {{"user", "lock", "Anna", "--sysop"}, "usage: torvel-bbs user lock NAME ("},
        {{"user", "delete"}, "usage: torvel-bbs user delete NAME"},
        {{"user", "add", "   "}, "not a name a caller can log in with"},
        {{"user", "add", std::string(31, 'a')}, "not a name a caller can log in with"},
        {{"user", "add", "An\x1bna"}, "not a name a caller can log in with: An?na"},
        {{"user", "add", "\xE2\x82\xACuro"}, "not a name a caller can log in with"},
        {{"user", "add", "Bob (guest)"}, "guest's name"},
        {{"user", "add", "Bob (Gast)."}, "guest's name"},
    };
    for (const auto& row : rows) {
        // The name is the most telling label, but some rows have fewer than three words; those use
        // their last one.
        SCOPED_TRACE(row.words.size() > 2 ? row.words[2] : row.words.back());
        const std::string problem = user_words_problem(row.words);
        EXPECT_TRUE(contains(problem, row.said)) << problem;
    }
}

// Answers the password prompts from a list, and keeps the prompts.
struct Answers {
    std::vector<std::string> given;
    std::vector<std::string> prompts;
    // The function returned refers to this object, so the object has to stay in place until the
    // command is done. The prompt is recorded before the answer is looked for: with one password
    // given and two asked, two prompts are counted and the second gets nullopt, as when input
    // ends.
    UserCommandIo io() {
        return {[this](const std::string& prompt) -> std::optional<std::string> {
            prompts.push_back(prompt);
            if (prompts.size() > given.size()) return std::nullopt;
            return given[prompts.size() - 1];
        }};
    }
};

class UserCommand : public ::testing::Test {
public:
    testing::TempDir dir;
    const std::string path = dir.file(accounts::kAccountsFileName);

    UserOutcome run(const std::vector<std::string>& words, const std::vector<std::string>& passwords = {}) {
        // Starts with a clean list for each command, so the number of prompts a test sees belongs
        // to the last command alone.
        answers = Answers{passwords, {}};
        return run_user_command(path, words, answers.io());
    }
    std::unique_ptr<AccountStore> store() const {
        std::string error;
        std::unique_ptr<AccountStore> opened = AccountStore::open(path, error);
        EXPECT_TRUE(opened) << error;
        return opened;
    }
    Answers answers;
};

TEST_F(UserCommand, AnAddedAccountIsListedAndLogsIn) {
    UserOutcome added = run({"user", "add", "J\xC3\xBCrgen", "--sysop"}, {"geheim-123", "geheim-123"});
    ASSERT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(added.output, "J\xC3\xBCrgen added as a sysop\n");
    ASSERT_EQ(answers.prompts.size(), 2u);
    EXPECT_TRUE(contains(answers.prompts[0], "J\xC3\xBCrgen")) << answers.prompts[0];
    ASSERT_EQ(run({"user", "add", "Bob"}, {"geheim-456", "geheim-456"}).status, 0);

    // The blanks that fill the name column show the counting: "Bob" takes 28 and "Jürgen" 25 to
    // reach 31 characters. Counted in bytes, where "ü" has two, the second would get 24 and its
    // dates would be out of line.
    UserOutcome listed = run({"user", "list"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    // Columns count characters: the name column is 31 wide, "ü" or not.
    static const std::regex kListing(
        "Name {27}Created {11}Last login\n"
        "Bob {28}\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  never\n"
        "J\xC3\xBCrgen {25}\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  never {11}  sysop\n");
    EXPECT_TRUE(std::regex_match(listed.output, kListing)) << listed.output;

    auto accounts = store();
    ASSERT_TRUE(accounts);
    // The command took the name as UTF-8 from the command line; the store is asked in CP437, as
    // for a caller. Both must lead to the same account.
    EXPECT_EQ(accounts->log_in("J\x81rgen", "geheim-123"), AccountStore::Verdict::Ok);
    EXPECT_TRUE(accounts->find("J\x81rgen")->sysop);
    EXPECT_FALSE(accounts->find("Bob")->sysop);
    listed = run({"user", "list"});
    // A dot does not match a line break in this kind of regular expression, so the class of blanks
    // and non-blanks skips the lines before. A date now stands where "never" stood.
    static const std::regex kLoggedIn(
        "[\\s\\S]*J\xC3\xBCrgen {25}[-\\d]{10} [:\\d]{5}  [-\\d]{10} [:\\d]{5}  sysop\n");
    EXPECT_TRUE(std::regex_match(listed.output, kLoggedIn)) << listed.output;
}

// Status 1 is a well-formed command that was refused, 2 a command line that makes no sense. The
// number of prompts shows how far it got: 0 when the name decides the matter, 1 when the first
// password is missing or unfit, 2 when it takes the repetition to find a difference. So nobody
// types a password for an account that cannot be added or found.
TEST_F(UserCommand, WhatIsRefusedChangesNothing) {
    ASSERT_EQ(run({"user", "add", "Anna"}, {"geheim-123", "geheim-123"}).status, 0);
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> passwords;
        int status;
        const char* said;
        std::size_t prompts;
    } rows[] = {
        {{"user", "add", "anna."},
         {"geheim-456", "geheim-456"},
         1,
         "there is already an account named Anna",
         0},
        {{"user", "add", "Bob"},
         {"geheim-456", "geheim-457"},
         1,
         "the two passwords differ; nothing was changed",
         2},
        {{"user", "add", "Bob"}, {"geheim-456"}, 1, "the two passwords differ", 2},
        {{"user", "add", "Bob"}, {""}, 1, "the password is empty; nothing was changed", 1},
        {{"user", "add", "Bob"}, {}, 1, "no password given; nothing was changed", 1},
        {{"user", "add", "Bob"}, {"kurz", "kurz"}, 1, "not a password of 6 to 64 characters", 1},
        {{"user", "add", "Bob"}, {std::string(65, 'x'), std::string(65, 'x')}, 1, "6 to 64 characters", 1},
        {{"user", "add", "Bob"}, {"\xE2\x82\xAC-geheim", "\xE2\x82\xAC-geheim"}, 1, "cannot type", 1},
        {{"user", "passwd", "Nobody"}, {"geheim-456", "geheim-456"}, 1, "no account named Nobody", 0},
        {{"user", "passwd", "Anna"}, {"geheim-456", "geheim-789"}, 1, "differ; nothing was changed", 2},
        {{"user", "lock", "Nobody"}, {}, 1, "no account named Nobody", 0},
        {{"user", "unlock", "Nobody"}, {}, 1, "no account named Nobody", 0},
        {{"user", "delete", "Nobody"}, {}, 1, "no account named Nobody", 0},
        {{"user", "add", "Bob", "geheim-456"}, {}, 2, "usage: torvel-bbs user add NAME [--sysop]", 0},
        {{"user", "remove", "Anna"}, {}, 2, "not a user command: remove", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words[1] + " " + row.words[2] + " " + std::to_string(row.passwords.size()));
        UserOutcome outcome = run(row.words, row.passwords);
        EXPECT_EQ(outcome.status, row.status) << outcome.output;
        EXPECT_TRUE(contains(outcome.output, row.said)) << outcome.output;
        EXPECT_EQ(answers.prompts.size(), row.prompts);
        for (const std::string& password : row.passwords) {
            // An empty text is contained in every string, so the row with the empty password would
            // fail this check without cause.
            if (!password.empty()) {
                EXPECT_FALSE(contains(outcome.output, password)) << outcome.output;
            }
        }
    }
    auto accounts = store();
    ASSERT_TRUE(accounts);
    // Anna is still alone and has her old password, so neither the failed adds nor the passwd with
    // differing answers left a trace.
    ASSERT_EQ(accounts->list().size(), 1u);
    EXPECT_EQ(accounts->log_in("Anna", "geheim-123"), AccountStore::Verdict::Ok);
}

TEST_F(UserCommand, PasswdLockUnlockAndDeleteTakeAnyLookAlikeName) {
    ASSERT_EQ(run({"user", "add", "Anna"}, {"geheim-123", "geheim-123"}).status, 0);
    // Stays open while the commands below work through connections of their own. The checks
    // therefore also show that a running node sees the sysop's changes without opening the file
    // again.
    auto accounts = store();
    ASSERT_TRUE(accounts);
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> passwords;
        const char* output;
    } steps[] = {
        {{"user", "passwd", "anna"}, {"geheim-456", "geheim-456"}, "Anna has a new password\n"},
        {{"user", "lock", "ANNA!"}, {}, "Anna locked\n"},
        {{"user", "lock", "Anna"}, {}, "Anna was locked already\n"},
        {{"user", "unlock", " anna "}, {}, "Anna unlocked\n"},
        {{"user", "unlock", "Anna"}, {}, "Anna was unlocked already\n"},
    };
    for (const auto& step : steps) {
        UserOutcome outcome = run(step.words, step.passwords);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(outcome.output, step.output);
        if (step.words[1] == "passwd") {
            // One wrong try is within the free ones of the default policy, so the right password
            // on the next line gets in without a wait.
            EXPECT_EQ(accounts->log_in("Anna", "geheim-123"), AccountStore::Verdict::WrongPassword);
            EXPECT_EQ(accounts->log_in("Anna", "geheim-456"), AccountStore::Verdict::Ok);
        }
        // Holds for both lock steps: locking an account that is locked already succeeds, says so,
        // and leaves it locked.
        if (step.words[1] == "lock") {
            EXPECT_EQ(accounts->log_in("Anna", "geheim-456"), AccountStore::Verdict::Locked);
            EXPECT_TRUE(contains(run({"user", "list"}).output, "  locked\n"));
        }
    }
    EXPECT_EQ(accounts->log_in("Anna", "geheim-456"), AccountStore::Verdict::Ok);
    UserOutcome deleted = run({"user", "delete", "anna."});
    EXPECT_EQ(deleted.status, 0) << deleted.output;
    EXPECT_EQ(deleted.output, "Anna deleted\n");
    EXPECT_FALSE(accounts->find("Anna"));
    EXPECT_EQ(run({"user", "list"}).output, "No accounts yet.\n");
}

// Opening a store makes the file when there is none, so a missing file afterwards proves that the
// words were checked first.
TEST_F(UserCommand, ABadCommandLineOpensNoDatabase) {
    UserOutcome outcome = run({"user", "add"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_FALSE(testing::file_exists(path));
}

// The command line is correct here, so the status is 1 and not 2. The output puts "the accounts: "
// before the store's own message, which names the file.
TEST(UserCommandFile, ADatabaseThatCannotBeOpenedIsSaid) {
    testing::TempDir dir;
    const std::string nowhere = dir.file("missing/users.db");
    Answers answers;
    UserOutcome outcome = run_user_command(nowhere, {"user", "list"}, answers.io());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(contains(outcome.output, "the accounts: cannot create " + nowhere)) << outcome.output;
}

}  // namespace
}  // namespace torvel::bbs
