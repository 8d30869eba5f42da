// The caller's first minute, on the caller's host like any extension: the
// terminal's charset (found out by a probe where the terminal answers
// cursor position reports, asked otherwise), the language and the name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_store.h"
#include "common/language.h"
#include "host/clock.h"
#include "host/terminal/connection.h"
#include "host/terminal/charset.h"
#include "host/terminal_host.h"

namespace torvel {
class DropDir;
}

namespace torvel::bbs {

inline constexpr std::size_t kMaxNameLength = 30;

// Blanks at both ends taken off.
std::string trim_name(std::string_view cp437);
// A name the host takes, and at most 30 characters.
bool is_acceptable_name(const std::string& cp437);
// The node where a caller of that name (as a reader sees it: letter case,
// blanks and trailing punctuation aside) is online, own node and stale
// records left out.
std::optional<int> node_with_name(const DropDir& drop, const std::string& cp437, int own_node);

// A name the system speaks or stands under ("Sysop", "Network", "Node 3", ...)
// or one of `reserved` (CP437), letter case, blanks and the digits that pass
// for letters aside.
bool is_reserved_name(const std::string& cp437, const std::vector<std::string>& reserved);

struct LoginResult {
    Charset charset = Charset::Cp437;
    Language language = Language::German;
    std::string name;
    bool sysop = false;
    std::string chat_view;  // the account's choice; empty: none
    // Since the account's last login, told to its owner once.
    int failed_logins = 0;
    std::string last_failed_from;
};

inline constexpr int kPasswordAttempts = 3;
inline constexpr std::size_t kMaxPasswordLength = 64;
inline constexpr std::size_t kMinPasswordLength = 6;

struct Login {
    std::int64_t probe_timeout_ms = 1500;
    // Set by the sysop: not asked.
    std::optional<Language> language;
    std::optional<Charset> charset;
    // Each name the caller gives goes here; it returns the node where the
    // name is already online, or nothing when it is now this caller's (and
    // set on the host).
    std::function<std::optional<int>(const std::string&)> claim;
    // Told the language as soon as the caller has chosen it.
    std::function<void(Language)> on_language;

    // The accounts: a name with one is asked its password; nullptr lets
    // any name in, as a door does.
    accounts::AccountStore* accounts = nullptr;
    bool registration = true;
    bool guests = false;
    // Told each wrong password (the name, never the password), for the log.
    std::function<void(const std::string& name, int attempt)> on_wrong_password;
    // Told when failed logins from anywhere begin to make the account's tries wait.
    std::function<void(const std::string& name)> on_guesses;
    // The account the caller has already proved to be (SSH): not asked.
    std::optional<accounts::Account> authenticated;
    // What callers may register, counted under the caller's address.
    accounts::RegistrationQuota quota;
    // CP437; nobody may take these, nor the system's own, as a new name.
    std::vector<std::string> reserved_names;
    // Told when a limit turns a caller away for the first time since it was reached.
    std::function<void(accounts::Room)> on_no_room;
};

struct LoginOutcome {
    std::optional<LoginResult> in;  // nothing: the caller did not get in
    bool wrong_passwords = false;   // sent away after kPasswordAttempts of them
};

// The whole dialogue; the caller is not in when they left, were sent away,
// or the node was told to stop before the end.
LoginOutcome run_login(TerminalHost& host, const Login& login);

// How a guest's name shows that it is nobody's account.
std::string guest_name(const std::string& cp437, Language language);
// A name with a guest's mark, in either language, which no account may have.
bool is_guest_name(const std::string& cp437);

// A login that takes too long ties up a line for nothing: past the
// deadline the caller is told so, and the connection counts as hung up.
// Between the host and the caller's connection, like the idle limit.
class LoginDeadline : public Connection {
public:
    // `limit_ms` 0: no deadline. The login began at `started_ms`, or now
    // when -1 (an SSH caller's began with the key exchange).
    LoginDeadline(std::unique_ptr<Connection> inner, const Clock& clock, std::int64_t limit_ms,
                  std::int64_t started_ms = -1);

    int input_fd() const override { return inner_->input_fd(); }
    bool receive(std::string& out) override;
    void send(std::string_view bytes) override { inner_->send(bytes); }
    bool is_open() const override { return !expired_ && inner_->is_open(); }
    std::int64_t wake_at_ms() const override;
    WindowSize window_size() const override { return inner_->window_size(); }

    void set_language(Language language) { language_ = language; }
    // The caller is in: no deadline from now on.
    void lift() { deadline_ms_ = 0; }
    bool expired() const { return expired_; }
    std::int64_t limit_ms() const { return limit_ms_; }

private:
    std::unique_ptr<Connection> inner_;
    const Clock& clock_;
    std::int64_t limit_ms_;
    std::int64_t deadline_ms_;  // 0: none
    std::optional<Language> language_;
    bool expired_ = false;
};

}  // namespace torvel::bbs
