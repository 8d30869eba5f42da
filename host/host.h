// The host services an extension may call: the caller's values, terminal
// output and keys, text screens, menu functions, time and event 7.
// TerminalHost implements them on a real connection, ScriptedHost for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/drop_watch.h"
#include "common/language.h"
#include "host/chat_view.h"
#include "host/print_format.h"
#include "host/terminal/window_size.h"

namespace torvel {

class DropDir;

// Thrown by terminate_extension(); caught where the host started the extension.
struct ExtensionTerminated {};

inline constexpr int kEventSessionEnding = 7;

class Host {
public:
    virtual ~Host() = default;

    // Caller values. The name is code page 437.
    virtual int node_number() const = 0;
    virtual const std::string& user_name() const = 0;
    virtual std::uint32_t connection_speed() const = 0;
    virtual const DropDir& drop_dir() const = 0;
    // The caller's window now; it may change between two calls.
    virtual WindowSize window_size() const = 0;
    virtual ChatView chat_view() const = 0;

    // Formatted print: %s text, %c character, %i decimal, %% a percent sign.
    // The format is always a literal; text from files goes in as a value.
    template <typename... Args>
    void print_text(const char* format, const Args&... values) {
        write_text(format_print(format, {PrintValue(values)...}));
    }
    // The same with the format of the caller's Language.
    template <typename... Args>
    void print_text(Language language, const Text& format, const Args&... values) {
        write_text(format_print(format(language), {PrintValue(values)...}));
    }
    // Code page 437 bytes to the caller; "\n" becomes the terminal's line end.
    virtual void write_text(std::string_view cp437) = 0;
    // The same for drawing on the screen: control bytes and escape
    // sequences go out as given, "\n" included.
    virtual void write_screen(std::string_view cp437) = 0;
    // PC text colour 1 to 7 for later output.
    virtual void set_colour(int colour) = 0;

    // Keys are code page 437 bytes; Enter is always 13.
    virtual int wait_key() = 0;
    // The next waiting key, or 0 at once.
    virtual int poll_key() = 0;
    // Gives up the processor until something can happen: a key, a change in
    // a drop file asked about with drop_file_change(), a signal or a
    // deadline of the host's, or `longest_ms` (-1: no limit of its own). A
    // poll loop calls it when a pass found nothing to do. False when it
    // returned at once.
    virtual bool wait_for_activity(int longest_ms = -1) = 0;
    // What became of the drop file `name` since this was last asked.
    virtual FileChange drop_file_change(std::string_view name) = 0;
    // The drop directory's own going and coming back since the last call.
    virtual std::vector<DropWatch::DirectoryEvent> take_drop_dir_events() = 0;
    // Mode 3 takes a node number (digits, a leading minus), 0 any text.
    virtual std::string input_line(std::size_t max, int mode) = 0;
    virtual void show_text_file(std::string_view name) = 0;
    virtual void menu_function(int number, std::string_view data) = 0;
    virtual void pause_ms(std::uint32_t ms) = 0;

    // Minutes.
    virtual int time_left() = 0;
    virtual int time_online() = 0;
    virtual void adjust_time(int minutes) = 0;
    // Logs the caller off.
    virtual void host_action_136() = 0;

    // What the caller is doing, as who-is-online lists show it (one of the
    // activities in node_record.h); the outer extension's again when this
    // one ends.
    virtual void set_activity(std::string_view activity) = 0;

    virtual void install_handler(int event, std::function<void()> handler) = 0;
    // Ends the innermost running extension from any call depth.
    [[noreturn]] virtual void terminate_extension() = 0;
};

// An extension's entry: the arguments after its name.
using ExtensionEntry = std::function<void(Host&, const std::vector<std::string>& args)>;

}  // namespace torvel
