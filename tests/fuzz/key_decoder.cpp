// The caller's bytes through the key decoder, in either charset, typed at
// some pace. The first byte says how: bit 0 the charset (UTF-8 when set),
// bit 1 a switch to the other charset halfway (as after the charset probe),
// bits 2 to 7 the milliseconds between two bytes, in eights. The keys are
// taken as the host takes them, one byte fed at a time.
#include <cstddef>
#include <cstdint>

#include "host/terminal/key_decoder.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/keys_taken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t how = data[0];
    torvel::Charset charset = how & 1 ? torvel::Charset::Utf8 : torvel::Charset::Cp437;
    const std::int64_t step_ms = (how >> 2) * 8;
    torvel::KeyDecoder keys(charset);
    std::int64_t now = 1'000'000;
    const std::size_t half = size / 2;
    for (std::size_t i = 1; i < size; ++i, now += step_ms) {
        if ((how & 2) && i == half)
            keys.set_charset(charset == torvel::Charset::Utf8 ? torvel::Charset::Cp437
                                                              : torvel::Charset::Utf8);
        keys.feed(std::string_view(reinterpret_cast<const char*>(data + i), 1), now);
        torvel::fuzz::take_keys(keys, now);
    }
    torvel::fuzz::take_keys_at_end(keys, now);
    return 0;
}
