/*
 * Plays a caller: bytes from the socket go through libtelnet, whose events come back to the object
 * as screen data, negotiation notes or bytes to send. Nothing runs in the background, so output
 * grows and the server's questions are answered just while one of the waiting methods reads. The
 * waits search the collected output from a given offset, which keeps an earlier prompt from being
 * taken for a new one. The functions at the end start the BBS on a pseudo-terminal, read its ports
 * from its log, and run its commands.
 */
#include "tests/support/telnet_caller.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <libtelnet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/run.h"
#include "tests/support/wait.h"

namespace torvel::testing {
namespace {

// What this client agrees to: the server echoes and suppresses go-ahead,
// binary both ways, and we tell our window size and terminal type.
const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

}  // namespace

TelnetCaller::TelnetCaller(int port, Terminal terminal, const std::string& ipv4, const std::string& from)
    : terminal_(terminal) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    // The port of this address stays 0, so bind fixes the caller's address and leaves the port to
    // the system.
    if (!from.empty() && (::inet_pton(AF_INET, from.c_str(), &own.sin_addr) != 1 ||
                          ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0))
        throw std::runtime_error("cannot call from " + from);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw std::runtime_error("not an address: " + ipv4);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the BBS");
    // Comes after the connection, because what libtelnet sends from here on goes straight to the
    // socket through on_event.
    telnet_ = telnet_init(kTelopts, &TelnetCaller::on_event, 0, this);
}

TelnetCaller::~TelnetCaller() {
    if (telnet_) telnet_free(telnet_);
    if (fd_ >= 0) ::close(fd_);
}

// libtelnet takes a plain function, so the object travels as the user pointer given to
// telnet_init.
void TelnetCaller::on_event(telnet_t*, telnet_event_t* event, void* self) {
    static_cast<TelnetCaller*>(self)->handle(*event);
}

void TelnetCaller::handle(const telnet_event_t& event) {
    switch (event.type) {
    case TELNET_EV_DATA: screen(std::string_view(event.data.buffer, event.data.size)); break;
    // libtelnet does no input or output of its own: typed keys, negotiation answers and
    // subnegotiations all leave through this event, often while telnet_recv or telnet_send is
    // still running.
    case TELNET_EV_SEND: write_socket(std::string_view(event.data.buffer, event.data.size)); break;
    case TELNET_EV_WILL: negotiation_.push_back("WILL " + std::to_string(event.neg.telopt)); break;
    case TELNET_EV_DO:
        negotiation_.push_back("DO " + std::to_string(event.neg.telopt));
        if (event.neg.telopt == TELNET_TELOPT_NAWS) send_window_size(80, 24);
        break;
    case TELNET_EV_TTYPE:
        if (event.ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(telnet_, "xterm");
        break;
    default: break;
    }
}

// Keeps the cursor column as a terminal would and answers "ESC [ 6 n".
void TelnetCaller::screen(std::string_view data) {
    for (char c : data) {
        output_ += c;
        unsigned char b = static_cast<unsigned char>(c);
        // The sequence begun is a member, so one split between two reads is still recognised. Its
        // bytes go to the output but do not move the cursor.
        if (!escape_.empty()) {
            escape_ += c;
            if (escape_.size() == 2 && c != '[') {
                escape_.clear();
            } else if (escape_.size() > 2 && b >= 0x40 && b <= 0x7E) {
                if (escape_ == "\x1b[6n" && terminal_ != Terminal::Silent) {
                    // Just the column is tracked, so the row is reported as 1. After a carriage
                    // return and the two bytes C3 BC the report says column 2 for Utf8, where BC
                    // is a continuation byte, and column 3 for Cp437.
                    std::string report = "\x1b[1;" + std::to_string(column_) + "R";
                    telnet_send(telnet_, report.data(), report.size());
                }
                escape_.clear();
            }
            continue;
        }
        if (b == 27)
            escape_ = "\x1b";
        else if (b == '\r')
            column_ = 1;
        else if (b == '\b')
            column_ = std::max(1, column_ - 1);
        else if (b >= 0x20 && b != 0x7F && (terminal_ != Terminal::Utf8 || (b & 0xC0) != 0x80))
            ++column_;
    }
}

void TelnetCaller::write_socket(std::string_view bytes) {
    // send may take a part of the bytes, so the rest goes round again. After an error or a hang-up
    // the remainder is dropped without a word; MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the test.
    while (fd_ >= 0 && !bytes.empty()) {
        ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void TelnetCaller::type(std::string_view keys) { telnet_send(telnet_, keys.data(), keys.size()); }

void TelnetCaller::send_raw(std::string_view bytes) { write_socket(bytes); }

void TelnetCaller::send_window_size(int columns, int rows) {
    auto byte = [](int value, int shift) { return static_cast<char>((value >> shift) & 0xFF); };
    // Two bytes each, high byte first: 300 columns go out as 1 and 44.
    const char size[4] = {byte(columns, 8), byte(columns, 0), byte(rows, 8), byte(rows, 0)};
    // libtelnet doubles a 255 in it.
    telnet_subnegotiation(telnet_, TELNET_TELOPT_NAWS, size, sizeof size);
}

// False means a quiet timeout as well as the end of the connection; callers tell them apart by
// closed(). An interrupted read counts as true, so that they try again.
bool TelnetCaller::read_some(int timeout_ms) {
    if (closed()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        eof_ = true;
        return false;
    }
    telnet_recv(telnet_, buffer, static_cast<std::size_t>(got));
    return true;
}

bool TelnetCaller::wait_for(std::string_view needle, std::chrono::milliseconds timeout,
                            std::size_t from) {
    return read_until([&] { return contains_from(output_, needle, from); },
                      [this](int left_ms) {
                          // False makes read_until look at the output one last time and stop,
                          // instead of sitting out the timeout on a dead connection.
                          if (closed()) return false;
                          read_some(left_ms);
                          return true;
                      },
                      timeout);
}

bool TelnetCaller::wait_closed(std::chrono::milliseconds timeout) {
    return read_until([this] { return closed(); },
                      [this](int left_ms) {
                          read_some(left_ms);
                          // No early end is needed here: the condition waited for is closed()
                          // itself, which read_until tests before each read.
                          return true;
                      },
                      timeout);
}

void TelnetCaller::settle(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (!closed() && std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline can pass between the loop's test and this line. The lower bound of 1 keeps
        // a negative time from poll, which would wait without limit.
        read_some(static_cast<int>(std::max<long>(1, left.count())));
    }
}

void TelnetCaller::hang_up() {
    if (fd_ >= 0) ::close(fd_);
    // Makes closed() true and write_socket do nothing, and keeps the destructor from closing the
    // number again.
    fd_ = -1;
}

bool TelnetCaller::log_in(const std::string& name, bool english) {
    if (!wait_for("Sprache / Language")) return false;
    type(english ? "e" : "d");
    if (terminal_ == Terminal::Silent) {
        // The literal is split after \x81 because "c" is a hex digit too and would be taken into
        // the escape.
        if (!wait_for(english ? "Press 1 or 2: " : "Dr\x81" "ck 1 oder 2: ")) return false;
        type("1");
    }
    if (!wait_for(english ? "Your name: " : "Dein Name: ")) return false;
    // Taken before the name is typed, so the searches that follow cannot match an earlier prompt
    // or menu.
    std::size_t mark = output_.size();
    type(name + "\r");
    // The mark is passed by reference and moves past the password prompts; the wait for the menu
    // runs second and starts from the moved mark.
    return answer_account_questions(name, english, mark) &&
           wait_for(english ? "Your choice: " : "Deine Wahl: ", 10s, mark);
}

// A name new to the BBS registers, with the password the tests give it;
// a known one gives that password.
bool TelnetCaller::answer_account_questions(const std::string& name, bool english, std::size_t& mark) {
    const std::string password = test_password(name);
    const std::string menu = english ? "Your choice: " : "Deine Wahl: ";
    // The leading line feed ties the prompt to the start of a line, so the same words further
    // along a line do not match.
    const std::string known = english ? "\nPassword: " : "\nPasswort: ";
    const std::string unknown = english ? "(Y/N) " : "(J/N) ";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A quiet 100 ms is no failure; the loop gives up when the connection is closed or the ten
        // seconds are over.
        if (!read_some(100) && closed()) return false;
        std::string_view seen = std::string_view(output_).substr(mark);
        // The menu came without a question. The mark stays where it was, before the menu, so that
        // log_in finds it again.
        if (seen.find(menu) != std::string_view::npos) return true;
        if (seen.find(known) != std::string_view::npos) {
            mark = output_.size();
            type(password + "\r");
            return true;
        }
        if (seen.find(unknown) != std::string_view::npos) {
            type(english ? "y" : "j");
            // The umlaut of the German prompt comes in the terminal's charset.
            if (!wait_for(english ? "Choose a password: " : "ein Passwort: ", 10s, mark)) return false;
            type(password + "\r");
            if (!wait_for(english ? "Password again: " : "Passwort noch einmal: ", 10s, mark)) return false;
            // Set before the last answer is typed, so the menu that follows lies after the mark.
            mark = output_.size();
            type(password + "\r");
            return true;
        }
    }
    return false;
}

std::string test_password(const std::string& name) { return name + "-secret"; }

BbsServer start_bbs(const TempDir& drop, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {bin_path("torvel-bbs")};
    // An ephemeral loopback port unless the test says where.
    if (std::find(options.begin(), options.end(), "--listen") == options.end())
        argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    // Every caller comes from 127.0.0.1: only a test about them (or its
    // own config file) limits the accounts they make.
    auto given = [&](const char* option) { return std::find(options.begin(), options.end(), option) != options.end(); };
    if (!given("--config") && !given("--registrations-per-address-hour"))
        argv.insert(argv.end(), {"--registrations-per-address-hour", "0"});
    argv.insert(argv.end(), options.begin(), options.end());
    BbsServer server;
    server.process = std::make_unique<PtyProcess>(
        argv, std::map<std::string, std::string>{{"TORVEL_DROP_DIR", drop.path()}});
    const std::string marker = "connect with: telnet 127.0.0.1 ";
    // A server that did not come up is returned with port 0 and its log, for the test to judge.
    if (!server.process->wait_for(marker)) return server;
    std::size_t at = server.process->output().find(marker) + marker.size();
    // Waits for the end of the line, as the port's digits may arrive in pieces: a number read at
    // "40" of "40123" would be wrong.
    if (!server.process->wait_for("\n", 10s, at)) return server;
    server.port = std::atoi(server.process->output().c_str() + at);
    // Said before the telnet hint, when asked for.
    auto port_after = [&](const std::string& text) {
        // Without the text the port is 0, the same as not asked for. No wait is needed, since
        // these lines come before the hint already found.
        std::size_t found = server.process->output().find(text);
        return found == std::string::npos ? 0 : std::atoi(server.process->output().c_str() + found + text.size());
    };
    server.ssh_port = port_after("SSH on 127.0.0.1:");
    server.web_port = port_after("web terminal on http://127.0.0.1:");
    return server;
}

CommandResult run_bbs_command(const TempDir& drop, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {bin_path("torvel-bbs")};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult run = run_program(argv, {{"TORVEL_DROP_DIR", drop.path()}});
    // Standard output comes first and the errors after it, whatever order they were printed in.
    return {run.status, run.out + run.err};
}

}  // namespace torvel::testing
