// The sysop's accounts from the command line: list them, add one, give one
// a new password, lock, unlock or delete one. A password is asked for,
// twice, never taken from the command line, where ps would show it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvel::bbs {

// "" when `words` (starting with "user") is a well-formed user command,
// NAME one a caller could log in with, else the usage problem:
//   user list | user add NAME [--sysop] | user passwd NAME | user lock NAME
//   | user unlock NAME | user delete NAME
std::string user_words_problem(const std::vector<std::string>& words);

struct UserCommandIo {
    // Asks for a password with `prompt` (no echo on a terminal); nothing at
    // end of input.
    std::function<std::optional<std::string>(const std::string& prompt)> read_password;
};

// 0 done; 1 refused or failed (no such account, name taken, passwords
// that differ); 2 a bad command line.
struct UserOutcome {
    int status = 0;
    std::string output;  // for standard output on 0, else the error text
};

// NAME is UTF-8 (the locale's charset), the output too.
UserOutcome run_user_command(const std::string& database_path, const std::vector<std::string>& words,
                             const UserCommandIo& io);

// The controlling terminal with echo off when standard input is a terminal,
// else one line of standard input per password, for scripts:
//   printf 'secret\nsecret\n' | torvel-bbs user add Anna
UserCommandIo terminal_io();

}  // namespace torvel::bbs
