// The extensions running in one host, innermost last, and the rules of
// event 7 among them: each extension's handler is called once, in that
// extension's context, then the extension ends; an outer one gets its own
// at its next host service call. Both hosts keep their extensions here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/language.h"
#include "host/host.h"

namespace torvel {

class ExtensionStack {
public:
    // Runs `entry` as the innermost extension until it ends, also by
    // terminate_extension(); other exceptions pass through.
    void run(const ExtensionEntry& entry, Host& host, const std::vector<std::string>& args);

    void install_handler(std::function<void()> handler);
    // The session is ending: the innermost extension's handler is called
    // (once), then the extension ends. Does nothing inside a handler, where
    // the handler itself decides.
    void deliver_ending();

    bool empty() const { return frames_.empty(); }
    bool in_handler() const { return in_handler_; }
    // The innermost extension's, German outside any.
    Language language() const;

private:
    struct Frame {
        Language language;
        std::function<void()> handler;
        bool handler_called = false;
    };

    std::vector<Frame> frames_;
    bool in_handler_ = false;
};

}  // namespace torvel
