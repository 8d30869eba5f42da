/*
 * Plays the host for an extension under test: services answer from queued keys and lines and
 * record what was asked of them. Most services first call check_events, so a session end raised by
 * the test reaches the extension at its next such call. When the script runs dry, ScriptExhausted
 * unwinds the extension back to run().
 */
#include "host/scripted_host.h"

#include "host/extension_registry.h"

namespace torvel {

ScriptedHost::ScriptedHost(int node, std::string name, DropDir drop, std::uint32_t speed)
    : node_(node), name_(std::move(name)), drop_(std::move(drop)), speed_(speed) {}

// Nothing resets the flag, so once raised, later service calls deliver the ending again.
void ScriptedHost::check_events() {
    if (event_pending_) extensions_.deliver_ending();
}

void ScriptedHost::write_text(std::string_view cp437) {
    check_events();
    output += cp437;
    screen += cp437;
}

void ScriptedHost::set_colour(int colour) {
    check_events();
    colours.push_back(colour);
    // Piecewise: GCC 12 at -O3 warns falsely about the temporary.
    screen += '{';
    screen += std::to_string(colour);
    screen += '}';
}

int ScriptedHost::wait_key() {
    check_events();
    if (keys_.empty()) throw ScriptExhausted{};
    int key = keys_.front();
    keys_.pop_front();
    return key;
}

int ScriptedHost::poll_key() {
    check_events();
    ++polls;
    if (on_poll) on_poll(polls);
    // Checked again because on_poll may just have raised the session end, which must come before
    // any key.
    check_events();
    if (keys_.empty()) {
        // Counts empty polls in a row; a key resets it. With 1000 allowed, the 1001st throws,
        // which stops a loop that would poll forever.
        if (++idle_polls_ > idle_polls_allowed) throw ScriptExhausted{};
        return 0;
    }
    idle_polls_ = 0;
    int key = keys_.front();
    keys_.pop_front();
    return key;
}

FileChange ScriptedHost::drop_file_change(std::string_view name) {
    if (!watch_) return FileChange::Unknown;
    watch_->take_changes();
    return watch_->take_change(name);
}

std::string ScriptedHost::input_line(std::size_t max, int mode) {
    check_events();
    // Recorded before the throw, so a test also sees the request its script could not answer.
    input_requests.emplace_back(max, mode);
    if (input_lines_.empty()) throw ScriptExhausted{};
    std::string line = input_lines_.front().substr(0, max);
    input_lines_.pop_front();
    return line;
}

void ScriptedHost::show_text_file(std::string_view name) {
    check_events();
    text_files.emplace_back(name);
}

void ScriptedHost::menu_function(int number, std::string_view data) {
    check_events();
    menu_calls.emplace_back(number, std::string(data));
    // The first word of `data` names the extension and the rest are its arguments. An unknown name
    // does nothing, though the call stays recorded.
    if (number != 60 || !run_extensions) return;
    std::vector<std::string> args = split_command(data);
    if (args.empty()) return;
    std::string name = args.front();
    args.erase(args.begin());
    if (ExtensionEntry entry = find_extension(name)) extensions_.run(entry, *this, args);
}

void ScriptedHost::pause_ms(std::uint32_t ms) {
    check_events();
    paused_ms += ms;
}

int ScriptedHost::time_left() {
    check_events();
    return minutes_left;
}

int ScriptedHost::time_online() {
    check_events();
    return minutes_online;
}

void ScriptedHost::adjust_time(int minutes) {
    check_events();
    time_adjusted += minutes;
    minutes_left += minutes;
}

void ScriptedHost::host_action_136() {
    ++actions_136;
    event_pending_ = true;
    check_events();
    throw ExtensionTerminated{};
}

void ScriptedHost::install_handler(int event, std::function<void()> handler) {
    if (event == kEventSessionEnding) extensions_.install_handler(std::move(handler));
}

void ScriptedHost::terminate_extension() { throw ExtensionTerminated{}; }

bool ScriptedHost::run(const ExtensionEntry& entry, const std::vector<std::string>& args) {
    try {
        extensions_.run(entry, *this, args);
    } catch (const ScriptExhausted&) {
        return false;
    }
    return true;
}

void ScriptedHost::type(std::string_view keys) {
    // Unsigned, so code page 437 bytes above 127 queue as 128 to 255 and not as negative keys.
    for (unsigned char c : keys) keys_.push_back(c);
}

std::string ScriptedHost::take_output() {
    // `output` keeps the whole text and only the mark moves. Shortening it below the mark would
    // make substr throw.
    std::string recent = output.substr(taken_);
    taken_ = output.size();
    return recent;
}

}  // namespace torvel
