#include "host/terminal_host.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "common/drop_files.h"
#include "host/extension_registry.h"
#include "host/terminal/keys.h"
#include "host/node/node_record.h"
#include "host/signals.h"

namespace torvel {
namespace {

// Scope guard for the flag that keeps a dropped command from being read
// inside its own reader.
struct FlagScope {
    bool& flag;
    explicit FlagScope(bool& f) : flag(f) { flag = true; }
    ~FlagScope() { flag = false; }
};

constexpr Text kNotInstalled{"\n%s is not installed.\n", "\n%s ist nicht installiert.\n"};
constexpr Text kNotAvailable{"\nMenu function %i is not available.\n",
                             "\nMen\x81" "funktion %i ist nicht verf\x81gbar.\n"};
constexpr Text kTimeUp{"\nYour time is up.\n", "\nDeine Zeit ist um.\n"};
constexpr Text kLoggedOff{"\nThe sysop has logged you off.\n", "\nDer Sysop hat dich abgemeldet.\n"};
constexpr std::string_view kCommandReader = "vosget";
// Where the drop directory is not watched, a dropped command is looked for
// this often while the caller is asked for a key.
constexpr std::int64_t kCommandCheckMs = 500;
// Gathered output is sent at the latest at this size.
constexpr std::size_t kOutputGathered = 16 * 1024;
// Bytes received and not yet decoded, at most; more waits in the connection.
constexpr std::size_t kMaxTypedAhead = 4096;
// The probe: back to column 1, ask where the cursor is, print "ü" in
// UTF-8, ask again; afterwards the line is blanked.
constexpr std::string_view kProbe = "\r\x1b[6n\xC3\xBC\x1b[6n";
constexpr std::string_view kProbeErase = "\r        \r";

// PC text colours 1 to 7 in ANSI order.
std::string sgr(int colour) {
    static const char kAnsi[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    return std::string("\x1b[0;3") + kAnsi[colour] + "m";
}

// Standard error on the caller's own screen would garble it.
bool stderr_is_log(int caller_fd) {
    if (!::isatty(2)) return true;
    struct stat err {}, caller {};
    if (::fstat(2, &err) != 0 || ::fstat(caller_fd, &caller) != 0) return false;
    return err.st_rdev != caller.st_rdev;
}

}  // namespace

TerminalHost::TerminalHost(CallerValues caller, DropDir drop,
                           std::unique_ptr<Connection> connection, const Clock& clock)
    : caller_(std::move(caller)),
      drop_(std::move(drop)),
      connection_(std::move(connection)),
      clock_(clock),
      keys_(caller_.charset),
      time_(clock, caller_.time_minutes),
      idle_(drop_.path(), drop_scan_from_environment(), [this](std::string_view line) { log(line); },
            [this] { if (record_published_) publish_record(); }),
      command_file_(drop_file_name(DropFile::Command, caller_.node)),
      started_at_(static_cast<std::int64_t>(std::time(nullptr))),
      log_to_stderr_(stderr_is_log(connection_->input_fd())) {
    set_drop_dir_log([this](std::string_view line) { log(line); });
    if (!caller_.name.empty()) publish_record();
}

TerminalHost::~TerminalHost() {
    flush_output();
    if (record_published_) remove_node_record(drop_, caller_.node);
    set_drop_dir_log({});
}

void TerminalHost::set_user(std::string name) {
    caller_.name = std::move(name);
    publish_record();
}

void TerminalHost::set_charset(Charset charset) {
    caller_.charset = charset;
    keys_.set_charset(charset);
}

std::optional<Charset> TerminalHost::probe_charset(std::int64_t timeout_ms) {
    send(kProbe);
    const std::int64_t deadline = clock_.now_ms() + timeout_ms;
    std::vector<CursorReport> reports;
    while (reports.size() < 2) {
        check_events();
        // Keys typed meanwhile wait in the decoder; the reports come out.
        decode_input(true);
        while (auto report = keys_.take_cursor_report()) reports.push_back(*report);
        std::int64_t left = deadline - clock_.now_ms();
        if (reports.size() >= 2 || left <= 0 || input_ended_) break;
        look(clock_.now_ms() + std::min<std::int64_t>(left, 1000));
    }
    send(kProbeErase);
    if (reports.size() < 2 || reports[0].row != reports[1].row) return std::nullopt;
    return charset_from_columns(reports[0].column, reports[1].column);
}

void TerminalHost::publish_record() {
    record_published_ = true;
    NodeRecord record{caller_.node, caller_.name,  caller_.speed, activity_, ::getpid(),
                      started_at_,  false,         process_start_ticks(::getpid()), caller_.door};
    publish_node_record(drop_, record);
}

void TerminalHost::set_activity(std::string_view activity) {
    if (activity == activity_) return;
    activity_ = std::string(activity);
    publish_record();
}

void TerminalHost::log(std::string_view line) const {
    std::string entry = "node " + std::to_string(caller_.node) + ": " + std::string(line);
    if (log_sink_) {
        log_sink_(entry);
        return;
    }
    if (!log_to_stderr_) return;
    entry += "\n";
    [[maybe_unused]] ssize_t ignored = ::write(2, entry.data(), entry.size());
}

Language TerminalHost::language() const {
    return extensions_.language();
}

// Event 7: raised by hang-up, a signal or the time running out; delivered
// to the running extension's handler once, then the extension ends. Outer
// extensions get theirs at their own next service call.
void TerminalHost::check_events() {
    if (extensions_.in_handler()) return;
    if (!ending_ && time_.used_up()) {
        ending_ = ended_by_host_ = true;
        log("time used up for " + caller_.name);
        say_goodbye(kTimeUp);
    }
    if (!ending_ && (session_signal_pending() || hung_up_)) ending_ = true;
    if (ending_) extensions_.deliver_ending();
}

void TerminalHost::say_goodbye(const Text& reason) { send_cp437(reason(language()), Cp437Kind::Text); }

void TerminalHost::reset_terminal() {
    if (colour_ != 0) send("\x1b[0m");
    if (!at_line_start_) send("\r\n");
    flush_output();
}

void TerminalHost::send(std::string_view bytes) {
    out_ += bytes;
    if (out_.size() >= kOutputGathered) flush_output();
}

void TerminalHost::flush_output() {
    if (out_.empty()) return;
    connection_->send(out_);
    out_.clear();
}

// One wait serves every place the host waits: for a key, in a poll loop's
// idle pass, for the charset probe's answer. Wake-ups for files nobody
// asked about (our own transcript growing, say) do not end it.
void TerminalHost::look(std::int64_t deadline_ms) {
    flush_output();
    looked_ = true;
    last_look_ms_ = clock_.now_ms();
    // After a hang-up only the host's next service call has anything to do.
    if (input_ended_) return;
    for (;;) {
        int timeout = deadline_ms < 0 ? -1
                                      : static_cast<int>(std::clamp<std::int64_t>(deadline_ms - clock_.now_ms(), 0,
                                                                                  std::numeric_limits<int>::max()));
        // A caller who typed far ahead is not read from until that is taken.
        bool room = raw_.size() - raw_taken_ < kMaxTypedAhead;
        IdleWait::Woken woken = idle_.wait(room ? connection_->input_fd() : -1, timeout);
        std::int64_t wake = connection_->wake_at_ms();
        bool connection_due = wake >= 0 && clock_.now_ms() >= wake;
        if (woken.input || connection_due) pump_input();
        if (woken.input || woken.signal || woken.change || woken.timed_out || connection_due) return;
    }
}

std::int64_t TerminalHost::next_deadline() const {
    std::int64_t soonest = connection_->wake_at_ms();
    // A lone Escape becomes a key once its time is past.
    if (std::int64_t pending = keys_.pending_deadline(); pending >= 0) soonest = sooner(soonest, pending + 1);
    if (!ending_) soonest = sooner(soonest, time_.ends_at_ms());
    if (!idle_.watching() && !extensions_.empty()) soonest = sooner(soonest, next_command_check_ms_);
    return soonest;
}

// Takes in what has arrived, as long as not too much waits undecoded: a
// caller who types ahead (or floods) waits in the connection's own buffer.
void TerminalHost::pump_input() {
    if (input_ended_ || raw_.size() - raw_taken_ >= kMaxTypedAhead) return;
    if (raw_taken_ > 0) {
        raw_.erase(0, raw_taken_);
        raw_taken_ = 0;
    }
    if (!connection_->receive(raw_)) input_ended_ = true;
}

// Decodes no further than the next key unless told to, so that what the
// caller typed ahead is read in a charset chosen meanwhile.
void TerminalHost::decode_input(bool everything) {
    const std::int64_t now = clock_.now_ms();
    while ((everything || !keys_.has_keys()) && raw_taken_ < raw_.size())
        keys_.feed(std::string_view(raw_).substr(raw_taken_++, 1), now);
    // Keys that came with the hang-up are still the caller's: the hang-up
    // counts once the extension has asked for a key after the last one.
    if (input_ended_ && raw_taken_ == raw_.size()) {
        keys_.end_of_input();
        if (!keys_.has_keys()) hung_up_ = true;
    }
}

int TerminalHost::take_key() {
    decode_input(false);
    return keys_.take(clock_.now_ms());
}

void TerminalHost::apply_sysop_command() {
    if (applying_command_ || extensions_.empty()) return;
    FileChange change = idle_.take_change(command_file_);
    if (change == FileChange::None) return;
    std::int64_t now = clock_.now_ms();
    if (change == FileChange::Unknown && now < next_command_check_ms_) return;
    next_command_check_ms_ = now + kCommandCheckMs;
    ExtensionEntry reader = find_extension(kCommandReader);
    if (!reader) return;
    {
        FlagScope scope(applying_command_);
        // In the caller's language, so that a log-off is told in it.
        run_extension(reader, language() == Language::English ? std::vector<std::string>{"e"}
                                                      : std::vector<std::string>{});
    }
    // A log-off ends the extension that waited for the key too.
    check_events();
}

// Text from callers and files may hold any control byte; on a terminal most
// of them do something (switch the character set, clear the screen, ring).
// Only Backspace, which erases, and the line ends are shown. Text screens
// are the sysop's own and keep their escape sequences.
void TerminalHost::send_cp437(std::string_view cp437, Cp437Kind kind) {
    const bool screen = kind != Cp437Kind::Text;
    std::string out;
    out.reserve(cp437.size() * 2);
    for (unsigned char b : cp437) {
        if (b == '\n' && kind != Cp437Kind::Drawing)
            out += "\r\n";
        else if (b == kKeyBackspace && !screen)
            out += "\b \b";
        else if ((b < 32 || b == 127) && b != '\r' && !screen)
            continue;
        else if (caller_.charset == Charset::Utf8)
            out += cp437_char_as_utf8(b);
        else
            out += static_cast<char>(b);
    }
    send(out);
    if (!out.empty()) at_line_start_ = out.back() == '\n';
}

void TerminalHost::write_text(std::string_view cp437) {
    check_events();
    send_cp437(cp437, Cp437Kind::Text);
}

void TerminalHost::write_screen(std::string_view cp437) {
    check_events();
    send_cp437(cp437, Cp437Kind::Drawing);
}

void TerminalHost::set_colour(int colour) {
    check_events();
    if (colour < 1 || colour > 7) return;
    colour_ = colour;
    send(sgr(colour));
}

int TerminalHost::poll_key() {
    check_events();
    apply_sysop_command();
    // Keys of one look are taken one by one; a look is needed only once
    // they are all taken, and in a loop that keeps busy (a long text being
    // shown 39 bytes a pass) once a millisecond is enough.
    if (!keys_waiting() && !looked_ && clock_.now_ms() != last_look_ms_) look(0);
    int key = take_key();
    if (key == 0) looked_ = false;
    check_events();
    return key;
}

bool TerminalHost::wait_for_activity(int longest_ms) {
    check_events();
    // A command that came with the last look is not left waiting for the next.
    apply_sysop_command();
    if (keys_waiting()) return false;
    look(sooner(next_deadline(), longest_ms < 0 ? -1 : clock_.now_ms() + longest_ms));
    check_events();
    return true;
}

int TerminalHost::wait_key() {
    int key = next_key();
    // A client in line mode sends the Enter behind a one-key answer with
    // it; it must not answer the next question too.
    if (key != kKeyEnter) {
        look(0);
        decode_input(false);
        keys_.drop_next(kKeyEnter);
    }
    return key;
}

int TerminalHost::next_key() {
    for (;;) {
        check_events();
        apply_sysop_command();
        if (int key = take_key()) return key;
        check_events();
        look(next_deadline());
    }
}

std::string TerminalHost::input_line(std::size_t max, int mode) { return read_line(max, mode, false); }

std::string TerminalHost::input_secret(std::size_t max) { return read_line(max, 0, true); }

std::string TerminalHost::read_line(std::size_t max, int mode, bool secret) {
    std::string line;
    for (;;) {
        int key = next_key();
        if (key == kKeyEnter) return line;
        if (key == kKeyBackspace) {
            if (!line.empty()) {
                line.pop_back();
                send("\b \b");
            }
            continue;
        }
        if (key < 32 || line.size() >= max) continue;
        bool digit = key >= '0' && key <= '9';
        if (mode == 3 && !digit && !(key == '-' && line.empty())) continue;
        line += static_cast<char>(key);
        send_cp437(secret ? std::string("*") : std::string(1, static_cast<char>(key)), Cp437Kind::Text);
    }
}

void TerminalHost::show_text_file(std::string_view name) {
    check_events();
    for (const std::string& dir : {caller_.own_text_dir, caller_.text_dir}) {
        if (dir.empty()) continue;
        if (show_text_file_from(dir + "/" + std::string(name))) return;
    }
}

// The sysop's screen wins over the packaged one, its .ans over its .asc.
bool TerminalHost::show_text_file_from(const std::string& base) {
    for (const char* suffix : {".ans", ".asc", ""}) {
        std::ifstream file(base + suffix, std::ios::binary);
        if (!file) continue;
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A DOS end-of-file mark ends the screen; what follows is metadata.
        text = text.substr(0, text.find('\x1a'));
        send_cp437(text, Cp437Kind::TextScreen);
        // The screen coloured itself; the extension's text goes on as before.
        if (colour_ != 0) set_colour(colour_);
        return true;
    }
    return false;
}

void TerminalHost::pause_ms(std::uint32_t ms) {
    check_events();
    flush_output();
    clock_.sleep_ms(ms);
}

int TerminalHost::time_left() {
    check_events();
    return time_.time_left();
}

int TerminalHost::time_online() {
    check_events();
    return time_.time_online();
}

void TerminalHost::adjust_time(int minutes) {
    time_.adjust(minutes);
    log("time changed by " + std::string(minutes < 0 ? "" : "+") + std::to_string(minutes) +
        (minutes == 1 || minutes == -1 ? " minute" : " minutes") + " for " + caller_.name + ", " +
        std::to_string(time_.time_left()) + " left");
    check_events();
}

void TerminalHost::host_action_136() {
    // Only the sysop's command file asks for this service.
    log(caller_.name + " logged off by the sysop");
    if (!ending_) say_goodbye(kLoggedOff);
    ending_ = ended_by_host_ = true;
    if (extensions_.empty()) return;
    check_events();
    // Called from within the handler itself: end the extension all the same.
    throw ExtensionTerminated{};
}

void TerminalHost::install_handler(int event, std::function<void()> handler) {
    if (event == kEventSessionEnding) extensions_.install_handler(std::move(handler));
}

void TerminalHost::terminate_extension() { throw ExtensionTerminated{}; }

TerminalHost::ColourScope::~ColourScope() {
    if (host.colour_ == colour) return;
    host.colour_ = colour;
    host.send(colour == 0 ? std::string("\x1b[0m") : sgr(colour));
}

void TerminalHost::run_command(std::string_view command) {
    std::vector<std::string> words = split_command(command);
    if (words.empty()) return;
    std::string name = words.front();
    words.erase(words.begin());
    if (ExtensionEntry entry = find_extension(name)) {
        run_extension(entry, words);
        return;
    }
    print_text(language(), kNotInstalled, name);
}

void TerminalHost::run_extension(const ExtensionEntry& entry, const std::vector<std::string>& args) {
    // What the caller was doing and the colours are the outer extension's
    // again when this one ends.
    std::string activity_before = activity_;
    ColourScope colours(*this);
    extensions_.run(entry, *this, args);
    if (!ending_) set_activity(activity_before);
}

void TerminalHost::menu_function(int number, std::string_view data) {
    check_events();
    // The host's own screens start on a line of their own, also after the
    // chat's echoed "#".
    if (number != 60 && !at_line_start_) send_cp437("\n", Cp437Kind::Text);
    switch (number) {
    case 60: run_command(data); break;
    case 11: page_sysop(); break;
    case 14: show_time(); break;
    case 50: show_online(); break;
    case 53: show_node_values(); break;
    default:
        print_text(language(), kNotAvailable, number);
    }
}

}  // namespace torvel
