// The sysop's command file for a node, "vosys.$$" plus its letter: any
// bytes the sysop's tool (or anyone who can write there) leaves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/drop_dir.h"
#include "host/scripted_host.h"
#include "syscmd/syscmd.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Puts arbitrary bytes through the command file code twice: check_lines() looks at how they are
// split into lines, then the entry point writes them to a file for node 1 and lets a scripted host
// apply it. The host's counters afterwards must agree with the first byte, and the file must be
// gone.
void check_lines(std::string_view bytes) {
    std::vector<std::string> lines = torvel::command_lines(bytes);
    FUZZ_CHECK(lines.size() <= 2);
    std::string joined;
    for (const std::string& line : lines) {
        FUZZ_CHECK(!line.empty() && line.size() <= torvel::kCommandLineMax);
        std::size_t end = line.find('\n');
        FUZZ_CHECK(end == std::string::npos || end == line.size() - 1);
        joined += line;
    }
    FUZZ_CHECK(bytes.substr(0, joined.size()) == joined);
    // Bytes may be left over only after two lines; with fewer, nothing may be lost.
    FUZZ_CHECK(lines.size() == 2 || joined.size() == bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    check_lines(content);

    torvel::DropDir drop(torvel::fuzz::drop_dir());
    torvel::ScriptedHost host(1, "Anna", drop);
    const std::string path = torvel::command_file_path(drop, 1);
    // The unnamed stream closes at the end of the statement, so the content is written out before
    // it is applied.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    try {
        torvel::apply_command_file(host);
    } catch (const torvel::ExtensionTerminated&) {
        // A log-off ends the extension that applied it.
    }
    const char command = content.empty() ? '\0' : content[0];
    FUZZ_CHECK(host.actions_136 == (command == 'l' ? 1 : 0));
    FUZZ_CHECK(command == '+' || command == '-' || host.time_adjusted == 0);
    FUZZ_CHECK(std::abs(host.time_adjusted) <= 32767);
    FUZZ_CHECK(!torvel::identify(path));
    return 0;
}
