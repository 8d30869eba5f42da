// A caller on torvel-bbs over a real TCP connection: a telnet client
// (libtelnet) with a tiny terminal behind it that answers cursor position
// reports the way a UTF-8 or a code page 437 terminal would, or not at all.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/pty_process.h"
#include "tests/support/temp_dir.h"

struct telnet_t;
union telnet_event_t;

namespace torvel::testing {

class TelnetCaller {
public:
    enum class Terminal { Utf8, Cp437, Silent };

    // `from`, when given, is the caller's own address (127.0.0.2, ...).
    TelnetCaller(int port, Terminal terminal = Terminal::Utf8, const std::string& ipv4 = "127.0.0.1",
                 const std::string& from = {});
    ~TelnetCaller();
    TelnetCaller(const TelnetCaller&) = delete;
    TelnetCaller& operator=(const TelnetCaller&) = delete;

    // Keys as data (byte 255 goes out doubled).
    void type(std::string_view keys);
    // Bytes straight onto the socket, telnet commands included.
    void send_raw(std::string_view bytes);
    // The window size (NAWS), as a client tells it when its window changes;
    // the first one, 80 by 24, goes out when the server asks.
    void send_window_size(int columns, int rows);
    // Reads until `needle` has appeared in the data at or after `from`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 10s,
                  std::size_t from = 0);
    bool wait_closed(std::chrono::milliseconds timeout = 10s);
    void settle(std::chrono::milliseconds time = 200ms);
    // The data bytes received, telnet commands taken out.
    const std::string& output() const { return output_; }
    std::size_t output_size() const { return output_.size(); }
    // Options the server asked for, as "WILL 1", "DO 31" and so on.
    const std::vector<std::string>& negotiation() const { return negotiation_; }
    void hang_up();
    bool closed() const { return fd_ < 0 || eof_; }

    // Answers the language (and, for a silent terminal, the charset)
    // question and gives the name; true once the main menu is shown.
    bool log_in(const std::string& name, bool english);
    // After the name: registers a new one, or gives a known one's password
    // (test_password); `mark` then lies before the menu that follows.
    bool answer_account_questions(const std::string& name, bool english, std::size_t& mark);

private:
    static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void handle(const telnet_event_t& event);
    void screen(std::string_view data);
    bool read_some(int timeout_ms);
    void write_socket(std::string_view bytes);

    int fd_ = -1;
    telnet_t* telnet_ = nullptr;
    Terminal terminal_;
    bool eof_ = false;
    std::string output_;
    std::vector<std::string> negotiation_;
    // The terminal's state: cursor column and what is left of an escape sequence.
    int column_ = 1;
    std::string escape_;
};

// The password the tests register each name with.
std::string test_password(const std::string& name);

// torvel-bbs on an ephemeral port in the test's drop directory.
struct BbsServer {
    std::unique_ptr<PtyProcess> process;
    int port = 0;
    int ssh_port = 0;  // 0: not asked for
    int web_port = 0;
    // The server's log so far.
    const std::string& log() const { return process->output(); }
};
BbsServer start_bbs(const TempDir& drop, const std::vector<std::string>& options = {});

// A sysop's command (who, time, logoff) in the same drop directory.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_bbs_command(const TempDir& drop, const std::vector<std::string>& words);

}  // namespace torvel::testing
