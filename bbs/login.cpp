#include "bbs/login.h"

#include <cctype>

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
constexpr Text kCharsetChoice{"Press 1 or 2: ", "Dr\x81" "ck 1 oder 2: "};
constexpr Text kAskName{"\nYour name: ", "\nDein Name: "};
constexpr Text kBadName{"\nPlease give a name of 1 to 30 characters.\n",
                        "\nBitte gib einen Namen mit 1 bis 30 Zeichen ein.\n"};
constexpr Text kNameTaken{"\n%s is already online on node %i.\n",
                          "\n%s ist schon auf Node %i online.\n"};
constexpr Text kWelcome{"\nWelcome, %s!\n", "\nWillkommen, %s!\n"};
// Plain ASCII, and in both languages before one is chosen.
constexpr Text kTooLong{"\r\n*** Login not finished within %s seconds: disconnected. ***\r\n",
                        "\r\n*** Anmeldung nicht in %s Sekunden beendet: Verbindung getrennt. ***\r\n"};

unsigned char fold(unsigned char c) { return c < 0x80 ? static_cast<unsigned char>(std::tolower(c)) : c; }

std::string too_long(Language language, std::int64_t seconds) {
    std::string text(kTooLong(language));
    return text.replace(text.find("%s"), 2, std::to_string(seconds));
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

std::string trim_name(std::string_view cp437) {
    std::size_t first = cp437.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    std::size_t last = cp437.find_last_not_of(' ');
    return std::string(cp437.substr(first, last - first + 1));
}

bool is_acceptable_name(const std::string& cp437) {
    return cp437.size() <= kMaxNameLength && is_valid_user_name(cp437);
}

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

LoginResult login_dialogue(TerminalHost& host, const Login& login) {
    LoginResult result;
    host.print_text("%s", kGreeting);
    std::optional<Charset> charset = login.charset ? login.charset : host.probe_charset(login.probe_timeout_ms);
    result.language = login.language ? *login.language : ask_language(host);
    if (login.on_language) login.on_language(result.language);
    result.charset = charset ? *charset : ask_charset(host, result.language);
    host.set_charset(result.charset);
    for (;;) {
        host.print_text(result.language, kAskName);
        std::string name = trim_name(host.input_line(kMaxNameLength, 0));
        if (!is_acceptable_name(name)) {
            host.print_text(result.language, kBadName);
            continue;
        }
        if (auto node = login.claim(name)) {
            host.print_text(result.language, kNameTaken, name, *node);
            continue;
        }
        result.name = name;
        host.print_text(result.language, kWelcome, name);
        return result;
    }
}

}  // namespace

std::optional<LoginResult> run_login(TerminalHost& host, const Login& login) {
    std::optional<LoginResult> result;
    // An extension like any other, so that a hang-up ends it as event 7.
    host.run_extension([&](Host&, const std::vector<std::string>&) { result = login_dialogue(host, login); }, {});
    return result;
}

LoginDeadline::LoginDeadline(std::unique_ptr<Connection> inner, const Clock& clock, std::int64_t limit_ms)
    : inner_(std::move(inner)),
      clock_(clock),
      limit_ms_(limit_ms),
      deadline_ms_(limit_ms > 0 ? clock.now_ms() + limit_ms : 0) {}

std::int64_t LoginDeadline::wake_at_ms() const {
    std::int64_t inner = inner_->wake_at_ms();
    if (expired_ || deadline_ms_ == 0) return inner;
    return sooner(inner, deadline_ms_);
}

bool LoginDeadline::receive(std::string& out) {
    if (expired_) return false;
    const std::size_t before = out.size();
    bool open = inner_->receive(out);
    if (!open || deadline_ms_ == 0 || clock_.now_ms() < deadline_ms_) return open;
    // Keys that come too late answer nothing.
    out.resize(before);
    expired_ = true;
    const std::int64_t seconds = limit_ms_ / 1000;
    inner_->send(language_ ? too_long(*language_, seconds)
                           : too_long(Language::English, seconds) + too_long(Language::German, seconds).substr(2));
    return false;
}

}  // namespace torvel::bbs
