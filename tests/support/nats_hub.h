// A real nats-server as the boards' hub, in a temp dir of its own: a CA and a
// certificate for 127.0.0.1, bcrypt-hashed passwords, the user "admin" and
// one user per board allowed only its own subjects, JetStream on disk, and
// the stream of lines set up. A test may stop, freeze and kill it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "link/nats_network.h"
#include "tests/support/temp_dir.h"

namespace torvel::testing {

class NatsHub {
public:
    NatsHub() = default;
    ~NatsHub();
    NatsHub(const NatsHub&) = delete;
    NatsHub& operator=(const NatsHub&) = delete;

    // prepare() and run(): false, with log() saying why, when it did not come up.
    bool start(const std::vector<std::string>& boards);
    // Certificates, passwords and config for a port of its own, no server yet:
    // url() is known before the hub is there.
    bool prepare(const std::vector<std::string>& boards);
    // Starts (again) the server prepared, waits until it takes clients and
    // sets up the stream of lines as admin.
    bool run();
    void stop();    // SIGTERM, and waits for its end
    void kill();    // SIGKILL, and waits for its end
    void pause();   // SIGSTOP: connections stay open, nothing answers
    void resume();  // SIGCONT
    bool running() const { return pid_ > 0; }

    std::string url() const;  // tls://127.0.0.1:PORT
    // http://127.0.0.1:PORT of the server's monitoring (/varz), when `monitoring` was set.
    std::string monitor_url() const;
    const std::string& ca_file() const { return ca_file_; }
    std::string password(const std::string& user) const;
    // What a bridge of `user`'s board would be given (the admin's for "admin").
    link::NatsSettings settings(const std::string& user) const;
    // The server's log, and what went wrong on the fixture's side.
    std::string log() const;
    const std::string& dir() const { return dir_.path(); }

    // The stream's limits, taken by run().
    std::int64_t max_age_s = 3600;
    std::int64_t max_lines = 10000;
    // The monitoring endpoint on loopback, taken by prepare().
    bool monitoring = false;

private:
    bool make_certificates();
    bool hash_passwords(const std::vector<std::string>& users, std::map<std::string, std::string>& hashes);
    void write_config(const std::vector<std::string>& boards, const std::map<std::string, std::string>& hashes);
    bool wait_ready(std::size_t log_from);
    void end(int signal);
    bool fail(const std::string& why);

    TempDir dir_;
    std::string ca_file_;
    std::string config_file_;
    std::string log_file_;
    std::map<std::string, std::string> passwords_;
    int port_ = 0;
    int monitor_port_ = 0;
    pid_t pid_ = -1;
    std::string problems_;
};

}  // namespace torvel::testing
