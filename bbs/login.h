// The caller's first minute: the terminal's charset (found out by a probe
// where the terminal answers cursor position reports, asked otherwise), the
// language and the name. This runs on the bare connection, before there is
// a host, since the host needs the name and the charset from the start.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/language.h"
#include "host/charset.h"
#include "host/clock.h"
#include "host/connection.h"
#include "host/key_decoder.h"

namespace torvel {
class DropDir;
}

namespace torvel::bbs {

inline constexpr std::size_t kMaxNameLength = 30;

// Blanks at both ends taken off.
std::string trim_name(std::string_view cp437);
// A name the host takes, and at most 30 characters.
bool is_acceptable_name(const std::string& cp437);
// The node where a caller of that name (letter case aside) is online, own
// node and stale records left out.
std::optional<int> node_with_name(const DropDir& drop, const std::string& cp437, int own_node);

struct CursorReport {
    int row = 0;
    int column = 0;
};
// Takes the first "ESC [ row ; column R" out of `bytes`.
std::optional<CursorReport> take_cursor_report(std::string& bytes);
// The probe prints one two-byte UTF-8 character: a UTF-8 terminal moves one
// column, a code page 437 (or any 8-bit) terminal two.
std::optional<Charset> charset_from_columns(int before, int after);

class LoginTerminal {
public:
    LoginTerminal(Connection& connection, const Clock& clock);

    // False once the caller has hung up or the node is told to stop.
    bool alive() const;

    // Code page 437 text in the caller's charset; "\n" as CR LF.
    void print(std::string_view cp437);
    // Nothing when the terminal gave no usable answer within `timeout_ms`.
    std::optional<Charset> probe_charset(std::int64_t timeout_ms);
    void set_charset(Charset charset);
    Charset charset() const { return charset_; }

    // Waits for a key; 0 once the caller is gone.
    int wait_key();
    // A key that answers a question alone, and not the Enter behind it.
    int one_key_answer();
    // Echoed line input; nothing once the caller is gone.
    std::optional<std::string> input_line(std::size_t max);

    // The whole dialogue. Each name the caller gives goes to `claim`, which
    // returns the node where it is already online, or nothing when the name
    // is now this caller's.
    struct Result {
        Charset charset = Charset::Cp437;
        Language language = Language::German;
        std::string name;
    };
    std::optional<Result> run(std::int64_t probe_timeout_ms,
                              const std::function<std::optional<int>(const std::string&)>& claim);
    // Told the language as soon as the caller has chosen it.
    std::function<void(Language)> on_language;

private:
    void receive();
    int next_key();
    // Waits at most `timeout_ms` for input or a signal.
    void wait_input(int timeout_ms) const;
    std::optional<Charset> ask_charset(Language language);
    std::optional<Language> ask_language();

    Connection& connection_;
    const Clock& clock_;
    Charset charset_ = Charset::Cp437;
    KeyDecoder keys_{Charset::Cp437};
    std::deque<int> decoded_;  // keys taken from a decoder since replaced
    std::string raw_;          // bytes received and not yet decoded
    bool after_cr_ = false;    // an LF or NUL now is the rest of an Enter
};

}  // namespace torvel::bbs
