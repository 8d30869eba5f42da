/*
 * Runs extensions nested in one another and ends them by exception. run() pushes a frame and calls
 * the entry; ExtensionTerminated, thrown by deliver_ending(), unwinds to the innermost run(),
 * which pops the frame and returns normally.
 */
#include "host/extension_stack.h"

namespace torvel {

void ExtensionStack::run(const ExtensionEntry& entry, Host& host, const std::vector<std::string>& args) {
    frames_.push_back(Frame{language_from_args(args), {}, false});
    try {
        entry(host, args);
    } catch (const ExtensionTerminated&) {
    } catch (...) {
        frames_.pop_back();
        throw;
    }
    frames_.pop_back();
}

void ExtensionStack::install_handler(std::function<void()> handler) {
    if (frames_.empty()) return;
    frames_.back().handler = std::move(handler);
    // A newly installed handler is due again, even if an earlier one was already called.
    frames_.back().handler_called = false;
}

void ExtensionStack::deliver_ending() {
    if (in_handler_ || frames_.empty()) return;
    Frame& frame = frames_.back();
    if (frame.handler && !frame.handler_called) {
        // Set before the call, so a handler that throws is not called a second time.
        frame.handler_called = true;
        in_handler_ = true;
        try {
            frame.handler();
        } catch (...) {
            // Without this reset, outer extensions would never be told of the ending.
            in_handler_ = false;
            throw;
        }
        in_handler_ = false;
    }
    throw ExtensionTerminated{};
}

Language ExtensionStack::language() const {
    return frames_.empty() ? Language::German : frames_.back().language;
}

}  // namespace torvel
