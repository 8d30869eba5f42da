// The macro tables under "#K", one per language: the built-in ones, or
// those of the sysop's file that the config file names.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/language.h"

namespace torvel {

struct Macro {
    char key;
    std::string text;  // code page 437, shown after the caller's name
};

// The table for `language`, read from the sysop's file on first use.
std::span<const Macro> macro_table(Language language);

// Reads the sysop's file now: "FILE:LINE: what is wrong", or empty. A
// program that runs the chat calls this at its start, so that a bad file
// stops it there, as a bad config file does.
std::string load_macro_tables();

}  // namespace torvel
