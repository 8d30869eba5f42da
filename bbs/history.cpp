/*
 * Keeps the caller history as a text file of tab-separated lines, and translates between a
 * session's ending, its exit status and its wording. A finished call goes through history_line()
 * into the file; read_history() parses the file back into calls, oldest first, and last_listing()
 * prints them from the end. record_call() also trims the file, by writing the newest parsed calls
 * out again. Writer and parser must agree on the order of the five fields.
 */
#include "bbs/history.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "bbs/drop_lock.h"
#include "common/drop_dir.h"
#include "common/drop_files.h"

namespace torvel::bbs {
namespace {

// Indexed by CallEnd, so the order must be the enum's. The number of texts also bounds the
// statuses accepted: nine texts, 20 to 28.
constexpr std::string_view kEndTexts[] = {"hung up",          "logged off",    "idle",     "time up",
                                          "logged off by the sysop", "login timeout", "left at the login",
                                          "server stopping", "wrong password"};
// Beside 0, 1 and the login's 3: clear of the statuses a node has had.
constexpr int kFirstEndStatus = 20;
// Long enough for any line a node writes; a longer one is nobody's.
constexpr std::size_t kMaxLineBytes = 512;
constexpr std::size_t kNameWidth = 31;

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        std::size_t tab = line.find('\t', at);
        // Without another tab the length runs past the end and substr cuts it there. An empty line
        // gives one empty field, two tabs in a row an empty field between them.
        fields.push_back(line.substr(at, tab - at));
        if (tab == std::string_view::npos) return fields;
        at = tab + 1;
    }
}

std::optional<std::int64_t> number_in(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be a number from 0 up: "", "12x" and "-1" are all turned down.
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// A name or an ending never splits the line nor its fields.
std::string one_field(std::string_view text) {
    std::string out;
    for (char c : text) out += (static_cast<unsigned char>(c) < 32 || c == 127) ? '?' : c;
    return out;
}

// One column for each UTF-8 letter; beyond ASCII "?" unless `utf8`.
std::string padded_name(std::string_view name, bool utf8) {
    std::string out;
    std::size_t columns = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(name[i]);
        // A continuation byte belongs to the letter already counted: "J\xC3\xB6rg" takes 4
        // columns, and without `utf8` gives one "?", not two.
        if ((b & 0xC0) == 0x80) {
            if (utf8) out += name[i];
            continue;
        }
        ++columns;
        out += (b < 128 || utf8) ? name[i] : '?';
    }
    if (columns < kNameWidth) out += std::string(kNameWidth - columns, ' ');
    return out + ' ';
}


std::string right_aligned(const std::string& text, std::size_t width) {
    // The min keeps the unsigned subtraction from wrapping round when the text is wider than the
    // column.
    return std::string(width - std::min(width, text.size()), ' ') + text;
}

}  // namespace

std::string_view call_end_text(CallEnd end) { return kEndTexts[static_cast<std::size_t>(end)]; }

int call_end_status(CallEnd end) { return kFirstEndStatus + static_cast<int>(end); }

std::optional<CallEnd> call_end_from_status(int exit_status) {
    int index = exit_status - kFirstEndStatus;
    if (index < 0 || index >= static_cast<int>(std::size(kEndTexts))) return std::nullopt;
    return static_cast<CallEnd>(index);
}

bool before_login(CallEnd end) {
    return end == CallEnd::LoginTimeout || end == CallEnd::LeftAtLogin || end == CallEnd::LoginFailed;
}

std::string call_time(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::string history_line(const Call& call) {
    // The ending comes before the name, unlike in Call. one_field() turns tabs and line ends in
    // both into "?", so the line splits into exactly five fields again.
    return std::to_string(call.started) + '\t' + std::to_string(call.node) + '\t' + std::to_string(call.minutes) +
           '\t' + one_field(call.ended) + '\t' + one_field(call.name) + '\n';
}

std::optional<Call> parse_history_line(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() != 5) return std::nullopt;
    auto started = number_in(fields[0]), node = number_in(fields[1]), minutes = number_in(fields[2]);
    if (!started || !node || !minutes || *node < 1 || *node > 9999) return std::nullopt;
    return Call{*started, static_cast<int>(*node), std::string(fields[4]), *minutes, std::string(fields[3])};
}

std::vector<Call> read_history(const DropDir& drop) {
    std::vector<Call> calls;
    auto text = drop.read_file(drop_file_path(drop, DropFile::History), (kHistoryMaxLines + 50) * kMaxLineBytes);
    if (!text) return calls;
    // A line that does not parse is skipped, and is gone from the file after the next rewrite.
    for (const std::string& line : split_lines_keeping_ends(*text))
        if (auto call = parse_history_line(line)) calls.push_back(std::move(*call));
    return calls;
}

// Each node adds its own call: under the lock, no append lands in a file
// that another's rewrite is replacing. A stuck holder does not keep the
// call out.
bool record_call(const DropDir& drop, const Call& call) {
    const std::string path = drop_file_path(drop, DropFile::History);
    std::string line = history_line(call);
    if (line.size() > kMaxLineBytes) return false;
    // In scope until the return, so that the append, the reading back and the rewrite all fall
    // under it.
    DropLock lock(drop);
    {
        // The inner block ends this File before the same path is read back and perhaps replaced.
        File file = drop.open_for_append(path);
        if (!file || !file.write(line)) return false;
    }
    std::vector<Call> calls = read_history(drop);
    if (calls.size() <= kHistoryMaxLines) return true;
    std::string kept;
    // 401 calls start the loop at 201, which keeps the newest 200; the next rewrite is then 201
    // calls away. The start cannot wrap below zero while kHistoryKeptLines is no more than
    // kHistoryMaxLines.
    for (std::size_t i = calls.size() - kHistoryKeptLines; i < calls.size(); ++i) kept += history_line(calls[i]);
    return drop.publish(path, kept);
}

std::string last_listing(const std::vector<Call>& calls, std::size_t count, bool utf8) {
    if (calls.empty()) return "No calls yet.\n";
    // The widths match the rows below: 16 columns of time and 6 of node number end where "Node"
    // ends, and the minutes take the 7 of their heading.
    std::string out = "When              Node  " + padded_name("Name", utf8) + "Minutes  Ended\n";
    std::size_t shown = std::min(count, calls.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const Call& call = calls[calls.size() - 1 - i];
        out += call_time(call.started) + right_aligned(std::to_string(call.node), 6) + "  " +
               padded_name(call.name, utf8) + right_aligned(std::to_string(call.minutes), 7) + "  " +
               one_field(call.ended) + "\n";
    }
    return out;
}

}  // namespace torvel::bbs
