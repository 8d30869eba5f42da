/*
 * Leads a new caller through charset, language and name to a LoginResult. With an account store, a
 * name leads to a password, a registration or a guest's entry; without one, an acceptable name is
 * enough. Every way in ends with login.claim, which can still turn the name down because it is
 * online. Down in the account helpers an empty result means that ask_name goes round again; from
 * ask_name itself it means that the caller is sent away. LoginDeadline stands apart from the
 * dialogue: it wraps the connection and ends it when time is up, whatever question is open.
 */
#include "bbs/login.h"

#include <algorithm>

#include "accounts/account_store.h"
#include "accounts/names.h"
#include "common/drop_dir.h"
#include "host/node/node_record.h"
#include "host/options.h"

namespace torvel::bbs {
namespace {

// Before the charset is known everything is plain ASCII.
constexpr std::string_view kGreeting = "\nTORVEL-BBS\n";
constexpr std::string_view kAskLanguage = "\nSprache / Language:  D = Deutsch,  E = English  ? ";
constexpr Text kAskCharset{"\nWhich line shows a u with two dots?\n",
                           "\nWelche Zeile zeigt ein u mit zwei Punkten?\n"};
// The literal is split after \x81 because the "c" of "ck" would otherwise be read as another hex
// digit.
constexpr Text kCharsetChoice{"Press 1 or 2: ", "Dr\x81" "ck 1 oder 2: "};
constexpr Text kAskName{"\nYour name: ", "\nDein Name: "};
constexpr Text kBadName{"\nPlease give a name of 1 to 30 characters.\n",
                        "\nBitte gib einen Namen mit 1 bis 30 Zeichen ein.\n"};
constexpr Text kNameTaken{"\n%s is already online on node %i.\n",
                          "\n%s ist schon auf Node %i online.\n"};
constexpr Text kWelcome{"\nWelcome, %s!\n", "\nWillkommen, %s!\n"};
constexpr Text kAskPassword{"\nPassword: ", "\nPasswort: "};
constexpr Text kWrongPassword{"\nWrong password.\n", "\nFalsches Passwort.\n"};
constexpr Text kTooManyWrong{"\nThree wrong passwords: goodbye.\n", "\nDreimal falsches Passwort: auf Wiedersehen.\n"};
constexpr Text kMustWait{"\nToo many failed logins for %s; wait %i s before trying again.\n",
                        "\nZu viele fehlgeschlagene Anmeldungen f\x81r %s; warte %i s, bevor du es wieder versuchst.\n"};
constexpr Text kFailedSince{"\n%i failed logins since your last call, the last from %s.\n",
                            "\n%i fehlgeschlagene Anmeldungen seit deinem letzten Anruf, die letzte von %s.\n"};
constexpr Text kFailedOnceSince{"\n1 failed login since your last call, from %s.\n",
                                "\n1 fehlgeschlagene Anmeldung seit deinem letzten Anruf, von %s.\n"};
constexpr Text kLocked{"\n%s is locked. Please ask the sysop.\n", "\n%s ist gesperrt. Bitte frag den Sysop.\n"};
constexpr Text kAskRegister{"\n%s is not known here. Register as a new user? (Y/N) ",
                            "\n%s ist hier nicht bekannt. Als neuer Benutzer anmelden? (J/N) "};
constexpr Text kAskGuest{"\n%s has no account here. Come in as a guest? (Y/N) ",
                         "\n%s hat hier kein Konto. Als Gast hereinkommen? (J/N) "};
constexpr Text kNoAccount{"\n%s has no account here.\n", "\n%s hat hier kein Konto.\n"};
constexpr Text kChoosePassword{"Choose a password: ", "W\x84hle ein Passwort: "};
constexpr Text kPasswordAgain{"Password again: ", "Passwort noch einmal: "};
constexpr Text kPasswordsDiffer{"\nThe two passwords differ.\n", "\nDie beiden Passw\x94rter sind verschieden.\n"};
constexpr Text kPasswordShort{"\nPlease choose at least %i characters.\n", "\nBitte w\x84hle mindestens %i Zeichen.\n"};
constexpr Text kCannotRegister{"\nThe account cannot be made just now: %s is taken, or the BBS has a problem.\n",
                               "\nDas Konto kann gerade nicht angelegt werden: %s ist vergeben, oder die Box hat ein Problem.\n"};
constexpr Text kCannotLookUp{"\nThe BBS cannot look up %s just now. Please try again later.\n",
                             "\nDie Box kann %s gerade nicht nachschlagen. Bitte versuch es nachher wieder.\n"};
constexpr Text kNotAvailable{"\n%s is not available. Please choose another name.\n",
                             "\n%s ist nicht zu haben. Bitte w\x84hle einen anderen Namen.\n"};
constexpr Text kNoRoomFromHere{"\nNo new accounts from here just now; try again later.\n",
                               "\nVon hier gerade keine neuen Konten; bitte versuch es sp\x84ter wieder.\n"};
constexpr Text kNoRoomAtAll{"\nNo new accounts just now; try again later.\n",
                            "\nGerade keine neuen Konten; bitte versuch es sp\x84ter wieder.\n"};
constexpr Text kGuestMark{" (guest)", " (Gast)"};
// The system's own: the sysop, everybody, guests, and the senders of the
// link's notices ("Network", "MRC").
constexpr std::string_view kSystemNames[] = {"Sysop", "All", "Guest", "Gast", "Network", "MRC"};
// A node without a caller's name shows as "Node 3".
constexpr std::string_view kNodeName = "Node ";
// After a wrong password: guessing costs time.
constexpr std::uint32_t kWrongPasswordPauseMs = 1000;
// Plain ASCII, and in both languages before one is chosen.
constexpr Text kTooLong{"\r\n*** Login not finished within %s seconds: disconnected. ***\r\n",
                        "\r\n*** Anmeldung nicht in %s Sekunden beendet: Verbindung getrennt. ***\r\n"};

std::string too_long(Language language, std::int64_t seconds) {
    // The text must hold a "%s" in each language: replace() throws when find() comes back with
    // npos.
    std::string text(kTooLong(language));
    return text.replace(text.find("%s"), 2, std::to_string(seconds));
}

bool same_name(const std::string& a, const std::string& b) { return accounts::name_key(a) == accounts::name_key(b); }

// "node " and digits, some perhaps made letters by the look-alike key.
bool is_node_name(const std::string& key) {
    // name_key has dropped the trailing blank, so this is "node"; the blank is added again for the
    // comparison below.
    const std::string node = accounts::lookalike_key(kNodeName);
    if (!key.starts_with(node + " ") || key.size() == node.size() + 1) return false;
    // The key has already turned 0, 1 and 5 into letters: "Node 15" arrives as "node ls", and
    // "Node 23" unchanged.
    return key.find_first_not_of("0123456789ols", node.size() + 1) == std::string::npos;
}

}  // namespace

bool is_reserved_name(const std::string& cp437, const std::vector<std::string>& reserved) {
    // Both sides go through the look-alike key, so "SYS0P!" is caught by "Sysop", and the names in
    // `reserved` may be written in any case.
    const std::string key = accounts::lookalike_key(cp437);
    auto taken = [&](std::string_view name) { return accounts::lookalike_key(name) == key; };
    return is_node_name(key) || std::ranges::any_of(kSystemNames, taken) || std::ranges::any_of(reserved, taken);
}

std::string trim_name(std::string_view cp437) {
    std::size_t first = cp437.find_first_not_of(' ');
    // A name of blanks alone becomes empty here; without this return the arithmetic below would
    // run on npos.
    if (first == std::string_view::npos) return {};
    std::size_t last = cp437.find_last_not_of(' ');
    return std::string(cp437.substr(first, last - first + 1));
}

bool is_acceptable_name(const std::string& cp437) {
    // One byte is one character in code page 437, so size() is the length the caller sees.
    return cp437.size() <= kMaxNameLength && is_valid_user_name(cp437);
}

// Stale records do not hold a name, and the caller's own node is passed over so that its own
// record cannot block it. Names are compared by key: "anna" is found as "Anna!".
std::optional<int> node_with_name(const DropDir& drop, const std::string& cp437, int own_node) {
    for (const NodeRecord& record : read_all_node_records(drop))
        if (!record.stale && record.node != own_node && same_name(record.name, cp437))
            return record.node;
    return std::nullopt;
}

namespace {

// Each question is asked until a key answers it.
Language ask_language(Host& host) {
    for (;;) {
        host.print_text("%s", kAskLanguage);
        int key = host.wait_key();
        // The digits follow the order in the question: 1 is Deutsch, 2 is English.
        if (key == 'e' || key == 'E' || key == '2') {
            host.print_text("English\n");
            return Language::English;
        }
        if (key == 'd' || key == 'D' || key == '1') {
            host.print_text("Deutsch\n");
            return Language::German;
        }
        // No silent default: the caller sees the question again.
        host.print_text("\n");
    }
}

// Asked only when neither the login settings nor the probe gave a charset. The bytes C3 BC are the
// letter in UTF-8 and 81 is the same letter in code page 437, so the line that looks right names
// the charset.
Charset ask_charset(TerminalHost& host, Language language) {
    host.print_text(language, kAskCharset);
    // The same letter once in each charset: the caller picks the one that looks right.
    host.send_raw("  1  \xC3\xBC\r\n  2  \x81\r\n");
    host.print_text(language, kCharsetChoice);
    for (;;) {
        int key = host.wait_key();
        if (key == '1' || key == '2') {
            host.print_text("%c\n", key);
            return key == '1' ? Charset::Utf8 : Charset::Cp437;
        }
    }
}


// Takes the yes of both languages whichever one is in use. Other keys are passed over without
// printing the question again, because the caller of this function printed it.
bool ask_yes_no(Host& host) {
    for (;;) {
        int key = host.wait_key();
        if (key == 'y' || key == 'Y' || key == 'j' || key == 'J') {
            host.print_text("%c\n", key);
            return true;
        }
        if (key == 'n' || key == 'N') {
            host.print_text("%c\n", key);
            return false;
        }
    }
}

// Code page 437, one byte a character.
std::string ask_password(TerminalHost& host, Language language, const Text& prompt) {
    host.print_text(language, prompt);
    std::string typed = host.input_secret(kMaxPasswordLength);
    host.print_text("\n");
    return typed;
}

// Hashed as UTF-8, so that the same password works from a CP437 terminal and over SSH.
std::string choose_password(TerminalHost& host, Language language) {
    for (;;) {
        std::string first = ask_password(host, language, kChoosePassword);
        // Measured before the conversion to UTF-8, where one umlaut is two bytes: four umlauts
        // count as 4 here, not as 8.
        if (first.size() < kMinPasswordLength) {
            host.print_text(language, kPasswordShort, static_cast<int>(kMinPasswordLength));
            continue;
        }
        // When the two differ, both are asked for again, since either may hold the slip.
        if (ask_password(host, language, kPasswordAgain) == first) return cp437_to_utf8(first);
        host.print_text(language, kPasswordsDiffer);
    }
}

// Whether the caller may register now; told why not.
bool room_told(TerminalHost& host, const Login& login, Language language, const std::string& name,
               const accounts::RoomVerdict& verdict) {
    using accounts::Room;
    // On Yes nothing is printed, so the caller of this function can go straight on to its own
    // question.
    if (verdict.room == Room::Yes) return true;
    // The callback depends on the verdict's first_refusal, while the caller at the terminal is
    // told the reason each time.
    if (verdict.first_refusal && login.on_no_room) login.on_no_room(verdict.room);
    if (verdict.room == Room::Error) host.print_text(language, kCannotRegister, name);
    else host.print_text(language, verdict.room == Room::NoneFromAddress ? kNoRoomFromHere : kNoRoomAtAll);
    return false;
}

// The name, or nothing once the caller is told why not.
std::optional<std::string> registered(TerminalHost& host, const Login& login, Language language,
                                      const std::string& name) {
    const std::string password = choose_password(host, language);
    // Another caller may have used up the room while this one chose a password.
    accounts::AccountStore::Registered made = login.accounts->register_caller(name, password, login.quota);
    if (made.added == accounts::AccountStore::Added::Yes) return name;
    // Not added although there was room: the fault lies with the name or the store, and the
    // message names both. Otherwise the room ran out, and room_told() gives the reason.
    if (made.room.room == accounts::Room::Yes) host.print_text(language, kCannotRegister, name);
    else room_told(host, login, language, name, made.room);
    return std::nullopt;
}

// Told at once, so that the caller may give another name or hang up.
std::optional<std::string> must_wait(TerminalHost& host, Language language, const std::string& name,
                                     std::int64_t wait_ms) {
    host.print_text(language, kMustWait, name, static_cast<int>(accounts::wait_seconds(wait_ms)));
    return std::nullopt;
}

// The known account's password, again until the attempts are used up.
std::optional<std::string> with_password(TerminalHost& host, const Login& login, Language language,
                                         const accounts::Account& known, int& wrong, accounts::Account& in) {
    accounts::AccountStore& store = *login.accounts;
    // Asked before the first prompt, so that nobody types a password that would not be looked at.
    // log_in() can still answer Wait further down, as the state may change between the two.
    if (std::int64_t wait = store.guess_wait_ms(known.name)) return must_wait(host, language, known.name, wait);
    // `wrong` belongs to the whole login, not to this name: wrong passwords given for an earlier
    // name leave fewer attempts for this one.
    while (wrong < kPasswordAttempts) {
        accounts::Account account;
        accounts::TryNote note;
        // Converted as in choose_password(), which hands over UTF-8; code page 437 bytes would not
        // match the hash of a password with an umlaut.
        const std::string password = cp437_to_utf8(ask_password(host, language, kAskPassword));
        switch (store.log_in(known.name, password, &account, login.quota.address, &note)) {
        case accounts::AccountStore::Verdict::Ok:
            in = account;
            // The name as the account has it, which may differ in spelling from what was typed.
            return account.name;
        case accounts::AccountStore::Verdict::Locked:
            host.print_text(language, kLocked, known.name);
            return std::nullopt;
        case accounts::AccountStore::Verdict::Wait:
            return must_wait(host, language, known.name, note.wait_ms);
        case accounts::AccountStore::Verdict::WrongPassword:
        // Deleted since it was found: the password was no good either.
        case accounts::AccountStore::Verdict::NoSuchName:
            // Counted before the callback, so the first wrong password is reported as 1. At the
            // limit the loop ends after the pause, and ask_name() sends the caller away.
            ++wrong;
            if (login.on_wrong_password) login.on_wrong_password(known.name, wrong);
            // Runs when the store says that a streak of failures began with this try, whereas the
            // callback above gets every wrong password.
            if (note.streak_began && login.on_guesses) login.on_guesses(known.name);
            host.print_text(language, kWrongPassword);
            host.pause_ms(kWrongPasswordPauseMs);
            break;
        }
    }
    return std::nullopt;
}

// The name the caller gets in under, or nothing to ask for another name.
// Counts wrong passwords in `wrong`; the account it logged into in `in`.
std::optional<std::string> account_name(TerminalHost& host, const Login& login, Language language,
                                        const std::string& name, int& wrong, accounts::Account& in) {
    accounts::AccountStore& store = *login.accounts;
    std::optional<accounts::Account> known = store.find(name);
    // A name that could not be looked up is not a new one.
    if (!known && !store.error().empty()) {
        host.print_text(language, kCannotLookUp, name);
        return std::nullopt;
    }
    // Comes before the checks for guest and reserved names, so those hold for new names only: an
    // account that exists under a reserved name can still log in.
    if (known) return with_password(host, login, language, *known, wrong, in);
    // Nobody's account may pass for a guest, nor for the system.
    if (is_guest_name(name)) {
        host.print_text(language, kBadName);
        return std::nullopt;
    }
    if (is_reserved_name(name, login.reserved_names)) {
        host.print_text(language, kNotAvailable, name);
        return std::nullopt;
    }
    // room_told() is reached only with registration open, and has itself explained a refusal. Both
    // a refusal and a "no" to registering go on to the guest question below, when guests are let
    // in.
    if (login.registration && room_told(host, login, language, name, store.room_to_register(login.quota))) {
        host.print_text(language, kAskRegister, name);
        if (ask_yes_no(host)) return registered(host, login, language, name);
    }
    if (login.guests) {
        host.print_text(language, kAskGuest, name);
        // The name goes in with the guest mark on it, so the caller shows as a guest and not as
        // somebody with an account.
        if (ask_yes_no(host)) return guest_name(name, language);
        return std::nullopt;
    }
    // With registration open, the caller has already been told why not or has just said no, so one
    // more message would add nothing.
    if (!login.registration) host.print_text(language, kNoAccount, name);
    return std::nullopt;
}

// Nothing: the caller is sent away.
std::optional<LoginResult> ask_name(TerminalHost& host, const Login& login, LoginResult result, bool& refused) {
    // Declared outside the loop so that giving another name does not bring new attempts.
    int wrong = 0;
    for (;;) {
        // Checked at the top because account_name() returns the same empty result for used-up
        // attempts as for a name that merely did not work out. `refused` is what tells this ending
        // from others with no result.
        if (wrong >= kPasswordAttempts) {
            host.print_text(result.language, kTooManyWrong);
            refused = true;
            return std::nullopt;
        }
        host.print_text(result.language, kAskName);
        std::string name = trim_name(host.input_line(kMaxNameLength, 0));
        if (!is_acceptable_name(name)) {
            host.print_text(result.language, kBadName);
            continue;
        }
        // Without a store the typed name goes straight to claim(), and the account fields of
        // `result` keep their defaults.
        if (login.accounts) {
            accounts::Account account;
            std::optional<std::string> in = account_name(host, login, result.language, name, wrong, account);
            if (!in) continue;
            name = *in;
            // Only a password login fills `account`. For a new user or a guest it is still as
            // constructed, so no other account's rights or failures are carried over.
            result.sysop = account.sysop;
            result.chat_view = account.chat_view;
            result.failed_logins = account.failed_logins;
            result.last_failed_from = account.last_failed_from;
        }
        // claim() gives the node on which the name is online, or nothing when the caller may have
        // it. A taken name leads to a new question even after a right password; the account fields
        // already copied are then overwritten before another name can succeed.
        if (auto node = login.claim(name)) {
            host.print_text(result.language, kNameTaken, name, *node);
            continue;
        }
        result.name = name;
        return result;
    }
}

// Proved by SSH: the only name this caller may have.
std::optional<LoginResult> take_authenticated(TerminalHost& host, const Login& login, LoginResult result) {
    // No password is asked for here, and there is no second question: if the name is online
    // elsewhere, the login ends without a result. `refused` stays false then, as no password was
    // wrong.
    const std::string& name = login.authenticated->name;
    result.sysop = login.authenticated->sysop;
    result.chat_view = login.authenticated->chat_view;
    result.failed_logins = login.authenticated->failed_logins;
    result.last_failed_from = login.authenticated->last_failed_from;
    if (auto node = login.claim(name)) {
        host.print_text(result.language, kNameTaken, name, *node);
        return std::nullopt;
    }
    result.name = name;
    return result;
}

// The account's owner, of guesses at it since the last call.
void tell_failed_logins(TerminalHost& host, const LoginResult& result) {
    // One failure has a text of its own, without a number in it; with none, neither line prints
    // anything.
    if (result.failed_logins == 1) host.print_text(result.language, kFailedOnceSince, result.last_failed_from);
    if (result.failed_logins > 1)
        host.print_text(result.language, kFailedSince, result.failed_logins, result.last_failed_from);
}

std::optional<LoginResult> login_dialogue(TerminalHost& host, const Login& login, bool& refused) {
    LoginResult result;
    host.print_text("%s", kGreeting);
    // A charset known beforehand spares the probe. When the probe finds nothing either, the
    // question has to wait until the language is settled, as it is put in that language.
    std::optional<Charset> charset = login.charset ? login.charset : host.probe_charset(login.probe_timeout_ms);
    result.language = login.language ? *login.language : ask_language(host);
    // Passed on at once, since the charset, name and password questions that follow may each wait
    // long for the caller.
    if (login.on_language) login.on_language(result.language);
    result.charset = charset ? *charset : ask_charset(host, result.language);
    // Has to come before the name is asked for, so that letters beyond ASCII are read and shown in
    // the right charset from then on.
    host.set_charset(result.charset);
    std::optional<LoginResult> in = login.authenticated ? take_authenticated(host, login, result)
                                                             : ask_name(host, login, result, refused);
    if (in) host.print_text(result.language, kWelcome, in->name);
    if (in) tell_failed_logins(host, *in);
    return in;
}

}  // namespace

LoginOutcome run_login(TerminalHost& host, const Login& login) {
    // `in` stays empty when the dialogue is broken off before it returns. wrong_passwords is set
    // only when the attempts are used up, which keeps that ending apart from a hang-up.
    LoginOutcome outcome;
    // An extension like any other, so that a hang-up ends it as event 7.
    host.run_extension(
        [&](Host&, const std::vector<std::string>&) { outcome.in = login_dialogue(host, login, outcome.wrong_passwords); },
        {});
    return outcome;
}

bool is_guest_name(const std::string& name) {
    // The mark goes through name_key() too, which takes off its leading blank and closing bracket:
    // " (guest)" becomes "(guest". So "Anna (GUEST)" and "Anna(guest)!" both count as guest names.
    const std::string key = accounts::name_key(name);
    // Both marks are tried whatever language the caller chose, so a German mark is recognised in
    // an English login as well.
    for (Language language : {Language::English, Language::German})
        if (key.ends_with(accounts::name_key(std::string(kGuestMark(language))))) return true;
    return false;
}

std::string guest_name(const std::string& cp437, Language language) {
    const std::string mark(kGuestMark(language));
    // The name is shortened, never the mark. With 30 characters allowed, " (guest)" leaves 22 for
    // the name and " (Gast)" leaves 23.
    return cp437.substr(0, kMaxNameLength - mark.size()) + mark;
}

// A limit of 0 or less sets the deadline to 0, which the methods below take as none. A negative
// `started_ms` counts from now; otherwise time already spent is taken off, so a start 10 s ago
// with a 60 s limit leaves 50 s.
LoginDeadline::LoginDeadline(std::unique_ptr<Connection> inner, const Clock& clock, std::int64_t limit_ms,
                             std::int64_t started_ms)
    : inner_(std::move(inner)),
      clock_(clock),
      limit_ms_(limit_ms),
      deadline_ms_(limit_ms > 0 ? (started_ms < 0 ? clock.now_ms() : started_ms) + limit_ms : 0) {}

std::int64_t LoginDeadline::wake_at_ms() const {
    std::int64_t inner = inner_->wake_at_ms();
    if (expired_ || deadline_ms_ == 0) return inner;
    // Without the deadline in here, a caller who sends nothing might not be looked at again when
    // the time is up.
    return sooner(inner, deadline_ms_);
}

bool LoginDeadline::receive(std::string& out) {
    if (expired_) return false;
    // `out` may already hold bytes from before this call; only those added now are dropped on
    // expiry.
    const std::size_t before = out.size();
    bool open = inner_->receive(out);
    // A connection that has closed by itself is reported as closed, with no message. Exactly at
    // the deadline the time counts as up.
    if (!open || deadline_ms_ == 0 || clock_.now_ms() < deadline_ms_) return open;
    // Keys that come too late answer nothing.
    out.resize(before);
    // From now on receive() returns false without touching the inner connection, so the message
    // goes out once, and wake_at_ms() no longer offers the deadline that has passed.
    expired_ = true;
    const std::int64_t seconds = limit_ms_ / 1000;
    // Before a language is chosen both texts are sent; substr(2) takes the leading line break off
    // the German one, as the English one ends with its own.
    inner_->send(language_ ? too_long(*language_, seconds)
                           : too_long(Language::English, seconds) + too_long(Language::German, seconds).substr(2));
    return false;
}

}  // namespace torvel::bbs
