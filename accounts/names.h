// When two names are one: what a reader would take for the same name
// (letter case, blanks, trailing punctuation) is one account and one
// caller online.
#pragma once

#include <string>
#include <string_view>

namespace torvel::accounts {

// The form two names share when a reader would take them for one: blanks
// (space and CP437's no-break space 0xFF) off at both ends and runs of them
// made one, trailing ASCII punctuation off, letters in lower case (ASCII and
// CP437's accented capitals). A name of punctuation alone keeps it, so that
// "?" and "!" stay two names. Input and output code page 437.
std::string name_key(std::string_view cp437);

}  // namespace torvel::accounts

namespace torvel::accounts {

// name_key with the digits a reader takes for letters made those letters
// (0 o, 1 and i l, 5 s), so that "Sys0p" and "5ysop" meet "Sysop".
std::string lookalike_key(std::string_view cp437);

}  // namespace torvel::accounts
