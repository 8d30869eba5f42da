/*
 * Carries out one account command: the words are checked, the account store is opened, and a
 * helper looks up the account, asks for a password if the verb needs one, and changes the store.
 * Names arrive as UTF-8 and reach the store as trimmed code page 437; on the way back into
 * messages they are turned into UTF-8 again. The helpers print nothing themselves but return a
 * status and a text. Passwords come through a callback, and the last part supplies one that reads
 * the terminal with echo off, or a plain line of standard input.
 */
#include "bbs/user_command.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "accounts/account_store.h"
#include "accounts/names.h"
#include "accounts/password.h"
#include "bbs/history.h"
#include "bbs/login.h"
#include "host/terminal/charset.h"

namespace torvel::bbs {
namespace {

using accounts::Account;
using accounts::AccountStore;

// takes_a_name holds the same verbs without list. A new verb belongs in both and in
// run_user_command, where any verb left over is carried out as unlock.
constexpr const char* kVerbs = "list, add, passwd, lock, unlock or delete";

bool takes_a_name(const std::string& verb) {
    return verb == "add" || verb == "passwd" || verb == "lock" || verb == "unlock" || verb == "delete";
}

// Control bytes never reach the sysop's terminal.
std::string shown(std::string_view utf8) {
    std::string out(utf8);
    // Bytes from 128 up pass, being parts of UTF-8 characters; without the cast a signed char
    // would make them negative and so below 32. ESC [ 2 J comes out as ?[2J.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return out;
}

std::string shown_cp437(std::string_view cp437) { return shown(cp437_to_utf8(cp437)); }

// Whether a caller on a code page 437 terminal can type it all.
bool fits_cp437(const std::string& utf8) { return cp437_to_utf8(utf8_to_cp437(utf8)) == utf8; }

// Judges the trimmed code page 437 form that run_user_command later hands to the store, so what
// passes here is what gets looked up. fits_cp437 comes on top, since a character the code page
// lacks could otherwise be altered without notice.
std::string name_problem(const std::string& utf8) {
    const std::string name = trim_name(utf8_to_cp437(utf8));
    if (!fits_cp437(utf8) || !is_acceptable_name(name))
        return "not a name a caller can log in with: " + shown(utf8) + " (1 to " +
               std::to_string(kMaxNameLength) + " characters of code page 437, no control codes)";
    if (is_guest_name(name))
        return shown(utf8) + " is marked as a guest's name, which no account may have";
    return {};
}

// Padding counts columns: one for each code page 437 byte.
std::string padded(std::string_view cp437, std::size_t width) {
    std::string out = shown_cp437(cp437);
    if (cp437.size() < width) out += std::string(width - cp437.size(), ' ');
    return out;
}

std::string account_line(const Account& account) {
    std::string marks = std::string(account.sysop ? "  sysop" : "") + (account.locked ? "  locked" : "");
    std::string last = account.last_login ? call_time(account.last_login) : "never";
    // Brings "never" up to 16 columns, 5 letters and 11 spaces, so that the marks line up. Without
    // marks no trailing spaces are needed.
    if (!marks.empty()) last.resize(16, ' ');
    return padded(account.name, kMaxNameLength + 1) + call_time(account.created) + "  " + last + marks +
           "\n";
}

UserOutcome list_accounts(const AccountStore& store) {
    std::vector<Account> accounts = store.list();
    // An empty list may also mean that the read failed, so the error is looked at before "No
    // accounts yet" is said.
    if (!store.error().empty()) return {1, store.error() + "\n"};
    if (accounts.empty()) return {0, "No accounts yet.\n"};
    std::string out = padded("Name", kMaxNameLength + 1) + padded("Created", 18) + "Last login\n";
    for (const Account& account : accounts) out += account_line(account);
    return {0, out};
}

// Holds either a checked password or the reason there is none. The destructor wipes the text,
// which covers each early return in add_account and change_password.
struct NewPassword {
    std::string utf8;
    std::string problem;
    ~NewPassword() { accounts::wipe(utf8); }
};

// The length is counted in code page 437 bytes, one for each character: é counts as one although
// UTF-8 needs two. That count holds only once fits_cp437 has shown that the conversion loses
// nothing, hence the order.
std::string password_rule_problem(const std::string& utf8) {
    if (utf8.empty()) return "the password is empty";
    if (!fits_cp437(utf8))
        return "the password has characters a caller on a code page 437 terminal cannot type";
    const std::size_t length = utf8_to_cp437(utf8).size();
    if (length < kMinPasswordLength || length > kMaxPasswordLength)
        return "not a password of " + std::to_string(kMinPasswordLength) + " to " +
               std::to_string(kMaxPasswordLength) + " characters";
    return {};
}

// Asked twice: a typing mistake unseen with echo off would lock the caller out.
void ask_new_password(const UserCommandIo& io, const std::string& cp437_name, NewPassword& out) {
    std::optional<std::string> first = io.read_password("New password for " + shown_cp437(cp437_name) + ": ");
    if (!first) {
        out.problem = "no password given";
    } else if (std::string problem = password_rule_problem(*first); !problem.empty()) {
        out.problem = problem;
    } else {
        std::optional<std::string> again = io.read_password("The same again: ");
        if (!again || *again != *first)
            out.problem = "the two passwords differ";
        else
            out.utf8 = *first;
        if (again) accounts::wipe(*again);
    }
    // Reached on every path. An accepted password lives on in `out` until its destructor runs.
    if (first) accounts::wipe(*first);
    if (!out.problem.empty()) out.problem += "; nothing was changed";
}

UserOutcome no_account(const std::string& cp437_name, const AccountStore& store) {
    // A lookup gives nothing both for an unknown name and after a failure; the store's error tells
    // them apart.
    if (!store.error().empty()) return {1, store.error() + "\n"};
    return {1, "no account named " + shown_cp437(cp437_name) + "\n"};
}

UserOutcome add_account(AccountStore& store, const std::string& name, bool sysop, const UserCommandIo& io) {
    // Looked up before the prompt, so nobody types a password twice for a name already taken. The
    // store still has the last word: add can answer Taken after this found nothing.
    if (std::optional<Account> known = store.find(name))
        return {1, "there is already an account named " + shown_cp437(known->name) + "\n"};
    if (!store.error().empty()) return {1, store.error() + "\n"};
    NewPassword password;
    ask_new_password(io, name, password);
    if (!password.problem.empty()) return {1, password.problem + "\n"};
    switch (store.add(name, password.utf8, sysop)) {
    case AccountStore::Added::Yes: break;
    case AccountStore::Added::Taken:
        return {1, "there is already an account named like " + shown_cp437(name) + "\n"};
    case AccountStore::Added::Error:
        return {1, "cannot add " + shown_cp437(name) + ": " + store.error() + "\n"};
    }
    return {0, shown_cp437(name) + " added" + (sysop ? " as a sysop" : "") + "\n"};
}

UserOutcome change_password(AccountStore& store, const std::string& name, const UserCommandIo& io) {
    std::optional<Account> known = store.find(name);
    if (!known) return no_account(name, store);
    NewPassword password;
    ask_new_password(io, known->name, password);
    if (!password.problem.empty()) return {1, password.problem + "\n"};
    if (!store.set_password(name, password.utf8))
        return {1, "cannot change the password of " + shown_cp437(known->name) + ": " + store.error() + "\n"};
    return {0, shown_cp437(known->name) + " has a new password\n"};
}

UserOutcome lock_account(AccountStore& store, const std::string& name, bool locked) {
    std::optional<Account> known = store.find(name);
    if (!known) return no_account(name, store);
    const std::string who = shown_cp437(known->name);
    const char* state = locked ? "locked" : "unlocked";
    if (known->locked == locked) return {0, who + " was " + state + " already\n"};
    if (!store.set_locked(name, locked)) return {1, "cannot change " + who + ": " + store.error() + "\n"};
    return {0, who + " " + state + "\n"};
}

UserOutcome delete_account(AccountStore& store, const std::string& name) {
    std::optional<Account> known = store.find(name);
    if (!known) return no_account(name, store);
    if (!store.remove(name))
        return {1, "cannot delete " + shown_cp437(known->name) + ": " + store.error() + "\n"};
    return {0, shown_cp437(known->name) + " deleted\n"};
}

}  // namespace

std::string user_words_problem(const std::vector<std::string>& words) {
    if (words.size() < 2) return std::string("user needs one of ") + kVerbs;
    const std::string& verb = words[1];
    if (verb == "list")
        return words.size() == 2 ? "" : "user list takes nothing more, not " + shown(words[2]);
    if (!takes_a_name(verb)) return "not a user command: " + shown(verb) + " (" + kVerbs + ")";
    // A fourth word is accepted only as --sysop after add. Any other, such as a password typed
    // here, falls into the usage text.
    const bool sysop = verb == "add" && words.size() == 4 && words[3] == "--sysop";
    if (words.size() != 3 && !sysop)
        return "usage: torvel-bbs user " + verb + " NAME" + (verb == "add" ? " [--sysop]" : "") +
               " (a password is asked for, never given here)";
    return name_problem(words[2]);
}

UserOutcome run_user_command(const std::string& database_path, const std::vector<std::string>& words,
                             const UserCommandIo& io) {
    // Comes before the database is opened, so a bad command line never touches it. Everything
    // below relies on a known verb, on a NAME for all but list, and on a fourth word being
    // --sysop.
    if (std::string problem = user_words_problem(words); !problem.empty()) return {2, problem + "\n"};
    std::string error;
    std::unique_ptr<AccountStore> store = AccountStore::open(database_path, error);
    if (!store) return {1, "the accounts: " + error + "\n"};
    const std::string& verb = words[1];
    if (verb == "list") return list_accounts(*store);
    const std::string name = trim_name(utf8_to_cp437(words[2]));
    if (verb == "add") return add_account(*store, name, words.size() == 4, io);
    if (verb == "passwd") return change_password(*store, name, io);
    if (verb == "delete") return delete_account(*store, name);
    return lock_account(*store, name, verb == "lock");
}

namespace {

// What a signal during the prompt gives back: the terminal as it was.
int g_tty = -1;
termios g_tty_was{};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Makes only calls that POSIX allows in a signal handler. The default action is put back and the
// signal raised anew, so the parent sees a death by that signal and not a normal exit. The raised
// signal is blocked while the handler runs and strikes when it returns.
extern "C" void restore_echo_and_die(int sig) {
    ::tcsetattr(g_tty, TCSANOW, &g_tty_was);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// One line from `fd`, without its end; nothing at end of input before any byte.
std::optional<std::string> read_line(int fd) {
    std::string line;
    line.reserve(256);  // no copies left behind by growing
    char c = 0;
    bool any = false;
    for (;;) {
        // One byte at a time: a larger read could swallow the second password when both lines come
        // through a pipe, and nothing read ahead is kept between calls.
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    // A bare Enter gives an empty string, so the sysop is told that the password is empty and not
    // that none was given.
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void say(int fd, const std::string& text) {
    [[maybe_unused]] ssize_t put = ::write(fd, text.data(), text.size());
}

std::optional<std::string> read_from_terminal(const std::string& prompt) {
    // Prompting on the controlling terminal keeps the prompt visible when standard output is
    // redirected. If it cannot be opened, standard input serves for reading and writing, and is
    // then not closed here.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    const bool own = tty >= 0;
    if (!own) tty = STDIN_FILENO;
    say(tty, prompt);
    termios was{};
    const bool quiet = ::tcgetattr(tty, &was) == 0;
    struct sigaction before[std::size(kStopSignals)] = {};
    if (quiet) {
        // Set before the handlers go in, as the handler reads both. The handlers go in before echo
        // goes off, so none of the four signals can leave the terminal silent.
        g_tty = tty;
        g_tty_was = was;
        struct sigaction restore {};
        restore.sa_handler = restore_echo_and_die;
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
            ::sigaction(kStopSignals[i], &restore, &before[i]);
        termios silent = was;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        ::tcsetattr(tty, TCSAFLUSH, &silent);
    }
    std::optional<std::string> line = read_line(tty);
    if (quiet) {
        ::tcsetattr(tty, TCSAFLUSH, &was);
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
            ::sigaction(kStopSignals[i], &before[i], nullptr);
    }
    say(tty, "\n");
    if (own) ::close(tty);
    return line;
}

}  // namespace

UserCommandIo terminal_io() {
    return {[](const std::string& prompt) {
        return ::isatty(STDIN_FILENO) ? read_from_terminal(prompt) : read_line(STDIN_FILENO);
    }};
}

}  // namespace torvel::bbs
