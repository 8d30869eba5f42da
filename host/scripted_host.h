// The host interface run from a script, for tests: keys and input lines are
// queued, output, colours and requests are recorded, time is set by hand.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/drop_dir.h"
#include "host/extension_stack.h"
#include "host/host.h"

namespace torvel {

// Thrown when an extension waits for a key that the script does not have.
struct ScriptExhausted {};

class ScriptedHost : public Host {
public:
    ScriptedHost(int node, std::string name, DropDir drop, std::uint32_t speed = 38400);

    int node_number() const override { return node_; }
    const std::string& user_name() const override { return name_; }
    std::uint32_t connection_speed() const override { return speed_; }
    const DropDir& drop_dir() const override { return drop_; }
    WindowSize window_size() const override { return window; }
    ChatView chat_view() const override { return view; }

    void write_text(std::string_view cp437) override;
    // Recorded with the text, as it came.
    void write_screen(std::string_view cp437) override { write_text(cp437); }
    void set_colour(int colour) override;
    int wait_key() override;
    int poll_key() override;
    // Nothing to wait for in a script: the loop goes on at once.
    bool wait_for_activity(int) override { return false; }
    // Unless told to watch, anything may have changed in a script's files.
    FileChange drop_file_change(std::string_view name) override;
    void watch_drop_dir() { watch_ = std::make_unique<DropWatch>(drop_.path(), DropSharing::Local); }
    std::vector<DropWatch::DirectoryEvent> take_drop_dir_events() override { return {}; }
    std::string input_line(std::size_t max, int mode) override;
    void show_text_file(std::string_view name) override;
    void menu_function(int number, std::string_view data) override;
    void pause_ms(std::uint32_t ms) override;
    int time_left() override;
    int time_online() override;
    void adjust_time(int minutes) override;
    void host_action_136() override;
    void set_activity(std::string_view activity) override { activities.emplace_back(activity); }
    void install_handler(int event, std::function<void()> handler) override;
    [[noreturn]] void terminate_extension() override;

    // Runs an extension until it ends or the script runs out; true when it ended.
    bool run(const ExtensionEntry& entry, const std::vector<std::string>& args = {});

    // The script.
    void type(std::string_view keys);
    void type_key(int key) { keys_.push_back(key); }
    void add_input_line(std::string line) { input_lines_.push_back(std::move(line)); }
    // Called at every poll_key before a key is taken, with the number of the
    // call (from 1): lets a test act between two passes of a poll loop.
    std::function<void(int)> on_poll;
    // poll_key returns 0 this many times before the script counts as run out.
    int idle_polls_allowed = 1000;
    // Raised at the next host service call, as hang-up would be.
    void raise_session_end() { event_pending_ = true; }
    // When set, menu function 60 runs registered extensions in this host.
    bool run_extensions = false;
    WindowSize window{80, 25};
    ChatView view = ChatView::Classic;

    // What happened.
    std::string output;                       // text, code page 437
    std::string screen;                       // text with colour calls as "{c}"
    std::vector<int> colours;
    std::vector<std::string> text_files;
    std::vector<std::pair<int, std::string>> menu_calls;
    std::vector<std::string> activities;
    std::vector<std::pair<std::size_t, int>> input_requests;  // max, mode
    std::uint64_t paused_ms = 0;
    int time_adjusted = 0;
    int actions_136 = 0;
    int polls = 0;
    int minutes_left = 60;
    int minutes_online = 0;
    // Output since the last call, and clears the record of it.
    std::string take_output();

private:
    void check_events();

    int node_;
    std::string name_;
    DropDir drop_;
    std::uint32_t speed_;
    std::deque<int> keys_;
    std::deque<std::string> input_lines_;
    ExtensionStack extensions_;
    std::unique_ptr<DropWatch> watch_;
    bool event_pending_ = false;
    int idle_polls_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace torvel
