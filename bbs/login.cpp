#include "bbs/login.h"

#include <cctype>
#include <poll.h>

#include "common/drop_dir.h"
#include "host/options.h"
#include "host/node_record.h"
#include "host/print_format.h"
#include "host/signals.h"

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

// The probe: back to column 1, ask where the cursor is, print "ü" in
// UTF-8, ask again; afterwards the line is blanked.
constexpr std::string_view kProbe = "\r\x1b[6n\xC3\xBC\x1b[6n";
constexpr std::string_view kProbeErase = "\r        \r";

unsigned char fold(unsigned char c) { return c < 0x80 ? static_cast<unsigned char>(std::tolower(c)) : c; }

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::optional<int> parse_number(const std::string& bytes, std::size_t& i) {
    std::size_t start = i;
    int value = 0;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && i - start < 5)
        value = value * 10 + (bytes[i++] - '0');
    if (i == start) return std::nullopt;
    return value;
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

std::optional<CursorReport> take_cursor_report(std::string& bytes) {
    for (std::size_t at = bytes.find("\x1b["); at != std::string::npos;
         at = bytes.find("\x1b[", at + 1)) {
        std::size_t i = at + 2;
        auto row = parse_number(bytes, i);
        if (!row || i >= bytes.size() || bytes[i] != ';') continue;
        ++i;
        auto column = parse_number(bytes, i);
        if (!column || i >= bytes.size() || bytes[i] != 'R') continue;
        bytes.erase(at, i + 1 - at);
        return CursorReport{*row, *column};
    }
    return std::nullopt;
}

std::optional<Charset> charset_from_columns(int before, int after) {
    if (after - before == 1) return Charset::Utf8;
    if (after - before == 2) return Charset::Cp437;
    return std::nullopt;
}

LoginTerminal::LoginTerminal(Connection& connection, const Clock& clock)
    : connection_(connection), clock_(clock) {}

bool LoginTerminal::alive() const { return connection_.is_open() && !session_signal_pending(); }

void LoginTerminal::print(std::string_view cp437) {
    std::string out;
    for (unsigned char b : cp437) {
        if (b == '\n')
            out += "\r\n";
        else if (charset_ == Charset::Utf8)
            out += cp437_char_as_utf8(b);
        else
            out += static_cast<char>(b);
    }
    connection_.send(out);
}

void LoginTerminal::set_charset(Charset charset) {
    if (charset == charset_) return;
    // Keys already decoded stay keys; what follows is read in the new charset.
    while (int key = keys_.take(clock_.now_ms())) decoded_.push_back(key);
    charset_ = charset;
    keys_ = KeyDecoder(charset);
}

void LoginTerminal::receive() { connection_.receive(raw_); }

// Decodes no further than the next key, so that what the caller typed ahead
// is read in the charset chosen meanwhile. Enter's second byte is dropped
// here rather than by the decoder, which forgets it when it is replaced: a
// CR LF split across two reads around that moment would be two Enters.
int LoginTerminal::next_key() {
    for (;;) {
        if (!decoded_.empty()) {
            int key = decoded_.front();
            decoded_.pop_front();
            return key;
        }
        if (int key = keys_.take(clock_.now_ms())) return key;
        if (raw_.empty()) return 0;
        const char byte = raw_[0];
        raw_.erase(0, 1);
        if (after_cr_ && (byte == '\n' || byte == '\0')) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = byte == '\r';
        // LF is Enter to the decoder too, and leaves it waiting for nothing.
        keys_.feed(byte == '\r' ? std::string_view("\n") : std::string_view(&byte, 1), clock_.now_ms());
    }
}

void LoginTerminal::wait_input(int timeout_ms) const {
    pollfd fds[2] = {{connection_.input_fd(), POLLIN, 0}, {session_signal_fd(), POLLIN, 0}};
    ::poll(fds, session_signal_fd() >= 0 ? 2 : 1, timeout_ms);
}

std::optional<Charset> LoginTerminal::probe_charset(std::int64_t timeout_ms) {
    connection_.send(kProbe);
    std::int64_t deadline = clock_.now_ms() + timeout_ms;
    std::optional<CursorReport> first, second;
    while (alive() && !second) {
        connection_.receive(raw_);
        if (!first) first = take_cursor_report(raw_);
        if (first && !second) second = take_cursor_report(raw_);
        if (second) break;
        std::int64_t left = deadline - clock_.now_ms();
        if (left <= 0) break;
        wait_input(static_cast<int>(std::min<std::int64_t>(left, 1000)));
    }
    connection_.send(kProbeErase);
    if (!first || !second || first->row != second->row) return std::nullopt;
    return charset_from_columns(first->column, second->column);
}

int LoginTerminal::wait_key() {
    for (;;) {
        receive();
        if (int key = next_key()) return key;
        if (!alive()) return 0;
        // Wakes at least once a second, so the idle limit is seen.
        std::int64_t timeout = 1000;
        if (std::int64_t due = keys_.pending_deadline(); due >= 0)
            timeout = std::max<std::int64_t>(1, std::min(timeout, due - clock_.now_ms() + 1));
        wait_input(static_cast<int>(timeout));
    }
}

std::optional<std::string> LoginTerminal::input_line(std::size_t max) {
    std::string line;
    for (;;) {
        int key = wait_key();
        if (key == 0) return std::nullopt;
        if (key == 13) return line;
        if (key == 8) {
            if (!line.empty()) {
                line.pop_back();
                connection_.send("\b \b");
            }
            continue;
        }
        if (key < 32 || key == 127 || line.size() >= max) continue;
        line += static_cast<char>(key);
        print(std::string(1, static_cast<char>(key)));
    }
}

std::optional<Language> LoginTerminal::ask_language() {
    for (;;) {
        print(kAskLanguage);
        int key = one_key_answer();
        if (key == 0) return std::nullopt;
        if (key == 'e' || key == 'E' || key == '2') {
            print("English\n");
            return Language::English;
        }
        if (key == 'd' || key == 'D' || key == '1') {
            print("Deutsch\n");
            return Language::German;
        }
        // No silent default: the caller sees the question again.
        print("\n");
    }
}

int LoginTerminal::one_key_answer() {
    int key = wait_key();
    if (key == 0 || key == 13) return key;
    // A client in line mode sends the Enter with the key; it must not
    // answer the next question too.
    receive();
    if (int next = next_key(); next != 0 && next != 13) decoded_.push_front(next);
    return key;
}

std::optional<Charset> LoginTerminal::ask_charset(Language language) {
    print(kAskCharset(language));
    // The same letter once in each charset: the caller picks the one that looks right.
    connection_.send("  1  \xC3\xBC\r\n  2  \x81\r\n");
    print(kCharsetChoice(language));
    for (;;) {
        int key = one_key_answer();
        if (key == 0) return std::nullopt;
        if (key == '1' || key == '2') {
            print(std::string(1, static_cast<char>(key)) + "\n");
            return key == '1' ? Charset::Utf8 : Charset::Cp437;
        }
    }
}

std::optional<LoginTerminal::Result> LoginTerminal::run(
    std::int64_t probe_timeout_ms,
    const std::function<std::optional<int>(const std::string&)>& claim) {
    Result result;
    print(kGreeting);
    std::optional<Charset> charset = probe_charset(probe_timeout_ms);
    auto language = ask_language();
    if (!language) return std::nullopt;
    result.language = *language;
    if (on_language) on_language(result.language);
    if (!charset) charset = ask_charset(result.language);
    if (!charset) return std::nullopt;
    set_charset(*charset);
    result.charset = *charset;
    for (;;) {
        print(kAskName(result.language));
        auto line = input_line(kMaxNameLength);
        if (!line) return std::nullopt;
        std::string name = trim_name(*line);
        if (!is_acceptable_name(name)) {
            print(kBadName(result.language));
            continue;
        }
        if (auto node = claim(name)) {
            print(format_print(kNameTaken(result.language), {PrintValue(name), PrintValue(*node)}));
            continue;
        }
        result.name = name;
        print(format_print(kWelcome(result.language), {PrintValue(name)}));
        return result;
    }
}

}  // namespace torvel::bbs
