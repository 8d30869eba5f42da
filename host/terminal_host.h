// The host on a real connection: charset, colours, keys, line input, text
// screens, time accounting, node records, in-process extensions and event 7.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/drop_dir.h"
#include "common/language.h"
#include "host/clock.h"
#include "host/terminal/connection.h"
#include "host/extension_stack.h"
#include "host/host.h"
#include "host/idle_wait.h"
#include "host/terminal/key_decoder.h"
#include "host/node/node_record.h"
#include "host/options.h"
#include "host/time_account.h"

namespace torvel {

class TerminalHost : public Host {
public:
    TerminalHost(CallerValues caller, DropDir drop, std::unique_ptr<Connection> connection,
                 const Clock& clock);
    ~TerminalHost() override;
    TerminalHost(const TerminalHost&) = delete;
    TerminalHost& operator=(const TerminalHost&) = delete;

    int node_number() const override { return caller_.node; }
    const std::string& user_name() const override { return caller_.name; }
    std::uint32_t connection_speed() const override { return caller_.speed; }
    const DropDir& drop_dir() const override { return drop_; }
    WindowSize window_size() const override { return connection_->window_size(); }
    ChatView chat_view() const override { return caller_.view; }

    void write_text(std::string_view cp437) override;
    void write_screen(std::string_view cp437) override;
    void set_colour(int colour) override;
    int wait_key() override;
    int poll_key() override;
    bool wait_for_activity(int longest_ms) override;
    FileChange drop_file_change(std::string_view name) override { return idle_.take_change(name); }
    std::vector<DropWatch::DirectoryEvent> take_drop_dir_events() override {
        return idle_.take_directory_events();
    }
    std::string input_line(std::size_t max, int mode) override;
    // A line that the screen shows as stars: a password.
    std::string input_secret(std::size_t max);
    void show_text_file(std::string_view name) override;
    void menu_function(int number, std::string_view data) override;
    void pause_ms(std::uint32_t ms) override;
    int time_left() override;
    int time_online() override;
    void adjust_time(int minutes) override;
    void host_action_136() override;
    void install_handler(int event, std::function<void()> handler) override;
    [[noreturn]] void terminate_extension() override;

    // Runs an extension in this process until it ends. `command` is its
    // name, a blank and its arguments, as menu function 60 takes it.
    void run_command(std::string_view command);
    void run_extension(const ExtensionEntry& entry, const std::vector<std::string>& args);
    // Event 7 has been raised: the session is over.
    bool session_ending() const { return ending_; }
    // The host ended it: a log-off (the sysop's, host service 136) or the
    // time used up. BBS software should then hang up.
    bool ended_by_host() const { return ended_by_host_; }
    void set_activity(std::string_view activity) override;
    // A caller whose name was not known when the host was made, such as
    // one at a BBS's login: from now on the node record names them.
    void set_user(std::string name);
    void set_charset(Charset charset);
    // A caller's own choice, once the login knows who it is.
    void set_chat_view(ChatView view) { caller_.view = view; }
    // Asks the terminal where its cursor is around one UTF-8 letter; nothing
    // when it gives no usable answer within `timeout_ms`.
    std::optional<Charset> probe_charset(std::int64_t timeout_ms);
    Charset charset() const { return caller_.charset; }
    // A line in the host's log.
    void log(std::string_view line) const;
    // Where log lines go; by default standard error, unless that is the
    // caller's own terminal. Pages of the sysop also go to `page_log`.
    void set_log(std::function<void(std::string_view)> sink) { log_sink_ = std::move(sink); }
    Connection& connection() { return *connection_; }
    // Bytes to the terminal as they are, after what was written before.
    void send_raw(std::string_view bytes) { send(bytes); }
    // Sends the output gathered so far; the host does so itself before it
    // waits for anything.
    void flush_output();
    // Leaves the caller's terminal in its own colours, on a fresh line.
    void reset_terminal();
    Language language() const;

private:
    std::string read_line(std::size_t max, int mode, bool secret);
    // Puts back the colour in effect when it was made.
    struct ColourScope {
        TerminalHost& host;
        int colour;
        explicit ColourScope(TerminalHost& h) : host(h), colour(h.colour_) {}
        ~ColourScope();
        ColourScope(const ColourScope&) = delete;
        ColourScope& operator=(const ColourScope&) = delete;
    };

    void check_events();
    // The next key, also Enter behind a one-key answer.
    int next_key();
    // Tells the caller why the session ends, when the host ends it.
    void say_goodbye(const Text& reason);
    // Output is gathered and sent when the host next looks for input, so
    // that one pass of a poll loop costs one write.
    void send(std::string_view bytes);
    // Looks at the connection, signals and the drop directory, waiting until
    // something happens or `deadline_ms` (-1: none, 0: only looks).
    void look(std::int64_t deadline_ms);
    // The soonest of the deadlines the host knows, or -1.
    std::int64_t next_deadline() const;
    void pump_input();
    void decode_input(bool everything);
    bool keys_waiting() const { return keys_.has_keys() || raw_taken_ < raw_.size(); }
    int take_key();
    // A command the sysop dropped for this node is applied as vosget would,
    // within a second, wherever the caller waits for a key.
    void apply_sysop_command();
    // Text has its control bytes taken out; a text screen keeps its escape
    // sequences; a drawing keeps its line ends as given as well.
    enum class Cp437Kind { Text, TextScreen, Drawing };
    void send_cp437(std::string_view cp437, Cp437Kind kind);
    bool show_text_file_from(const std::string& base);
    void publish_record();
    // Menu functions other than 60.
    void page_sysop();
    void append_page_log(std::string_view line) const;
    void show_time();
    void show_online();
    void show_node_values();

    CallerValues caller_;
    DropDir drop_;
    std::unique_ptr<Connection> connection_;
    const Clock& clock_;
    KeyDecoder keys_;
    // What the connection delivered; bytes before raw_taken_ are decoded.
    std::string raw_;
    std::size_t raw_taken_ = 0;
    bool input_ended_ = false;
    TimeAccount time_;
    IdleWait idle_;
    const std::string command_file_;  // the name of this node's
    std::string out_;                 // output not sent yet
    std::int64_t started_at_;
    std::string activity_{kActivityOnline.english};
    ExtensionStack extensions_;
    std::function<void(std::string_view)> log_sink_;
    int colour_ = 0;  // the last one set, put back after a text screen
    // The connection was looked at since a poll_key last found no key.
    bool looked_ = false;
    std::int64_t last_look_ms_ = -1;
    bool at_line_start_ = true;
    bool ending_ = false;
    bool hung_up_ = false;
    bool ended_by_host_ = false;
    bool applying_command_ = false;
    bool log_to_stderr_;
    bool record_published_ = false;
    std::int64_t next_command_check_ms_ = 0;
};

}  // namespace torvel
