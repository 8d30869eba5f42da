/*
 * Turns a WireMessage into one JSON object and back, checking everything that comes in. decode()
 * caps the size, parses, reads the envelope that all kinds share and then the fields of either a
 * presence or a caller's message; the first check that fails drops the whole message, so nobody
 * gets one half filled. The field readers return nothing for a missing key, a wrong type or a
 * value past its limit. encode() writes the same keys but applies none of those limits, so a
 * change to a field has to be made on both sides.
 */
#include "link/wire.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "host/terminal/charset.h"

namespace torvel::link {
namespace {

using nlohmann::json;

// Indexed by the value of WireMessage::Kind, for encoding and decoding alike: the order here has
// to match the enum's, or messages go out under another kind's name.
constexpr const char* kKindNames[] = {"keys", "line", "action", "presence", "private"};

std::optional<WireMessage::Kind> kind_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kKindNames); ++i)
        if (name == kKindNames[i]) return static_cast<WireMessage::Kind>(i);
    return std::nullopt;
}

// Counts code points by skipping continuation bytes (10xxxxxx): é is C3 A9, only C3 counts, and
// the result is 1. This needs valid UTF-8, which text_field() has checked by then.
std::size_t characters(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// Every read below checks the type first: the other end may send anything.
const json* field(const json& object, const char* key) {
    // The pointer reaches into `object` and lives no longer than it. A key holding a JSON null
    // gives a pointer too; the type checks in the callers turn that away.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const json& object, const char* key, std::size_t max_bytes) {
    const json* value = field(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > max_bytes || !is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> id_field(const json& object, const char* key, std::size_t max_bytes) {
    auto text = text_field(object, key, max_bytes);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Negative numbers, fractions and what does not fit 64 bits are not
// unsigned in the parser's eyes.
std::optional<std::uint64_t> number_field(const json& object, const char* key, std::uint64_t max) {
    const json* value = field(object, key);
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    auto n = value->get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return n;
}

std::optional<bool> flag_field(const json& object, const char* key) {
    const json* value = field(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

bool read_envelope(const json& j, WireMessage& m) {
    const json* version = field(j, "v");
    if (!version || !version->is_number_integer() || *version != kWireVersion) return false;
    auto kind = text_field(j, "kind", 16);
    auto board = text_field(j, "board", kMaxBoardName);
    auto run = id_field(j, "run", kMaxId);
    auto seq = number_field(j, "seq", std::numeric_limits<std::uint64_t>::max());
    // Capped at the signed maximum so that the cast to time_ms below cannot turn negative.
    auto time = number_field(j, "time", std::numeric_limits<std::int64_t>::max());
    if (!kind || !board || !run || !seq || !time || *seq == 0) return false;
    auto k = kind_named(*kind);
    if (!k || !valid_board_name(*board)) return false;
    m.kind = *k;
    m.board = std::move(*board);
    m.run = std::move(*run);
    m.seq = *seq;
    m.time_ms = static_cast<std::int64_t>(*time);
    return true;
}

bool read_caller_fields(const json& j, WireMessage& m) {
    auto caller = id_field(j, "caller", kMaxId);
    auto name = id_field(j, "name", kMaxCallerName);
    auto line = number_field(j, "line", std::numeric_limits<std::uint32_t>::max());
    // Each character stands for one byte typed, whatever its UTF-8 length.
    auto text = text_field(j, "text", 4 * kMaxActionText);
    if (!caller || !name || !line || !text || *line == 0) return false;
    m.caller = std::move(*caller);
    m.name = std::move(*name);
    m.line = static_cast<std::uint32_t>(*line);
    m.text = std::move(*text);
    const std::size_t length = characters(m.text);
    switch (m.kind) {
    case WireMessage::Kind::Keys: {
        auto at = number_field(j, "at", kMaxLine);
        auto end = flag_field(j, "end");
        // The piece has to end within the line: from 498, two characters reach 500 and pass, three
        // make 501 and fail. The sum cannot overflow, as both parts are bounded above.
        if (!at || !end || *at + length > kMaxLine) return false;
        m.at = static_cast<std::uint32_t>(*at);
        m.end = *end;
        return true;
    }
    case WireMessage::Kind::Line: return length <= kMaxLine;
    case WireMessage::Kind::Private: {
        auto to = id_field(j, "to", kMaxId);
        if (!to) return false;
        m.to = std::move(*to);
        return length <= kMaxLine;
    }
    // Only Action gets here, since decode() sends presence elsewhere. The byte limit above lets
    // 4096 ASCII characters through, so the count still has to be checked.
    default: return length <= kMaxActionText;
    }
}

bool read_presence_fields(const json& j, WireMessage& m) {
    const json* callers = field(j, "callers");
    auto interval = number_field(j, "interval", kMaxInterval);
    auto leaving = flag_field(j, "leaving");
    if (!callers || !callers->is_array() || callers->size() > kMaxCallers || !interval || *interval == 0 ||
        !leaving)
        return false;
    // One bad entry refuses the whole presence. Entries already added to `m` do not matter then,
    // because decode() discards it.
    for (const json& entry : *callers) {
        if (!entry.is_object()) return false;
        auto id = id_field(entry, "id", kMaxId);
        auto name = id_field(entry, "name", kMaxCallerName);
        if (!id || !name) return false;
        m.callers.push_back({std::move(*id), std::move(*name)});
    }
    m.interval_ms = static_cast<std::uint32_t>(*interval);
    m.leaving = *leaving;
    return true;
}

}  // namespace

bool valid_board_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxBoardName) return false;
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

Channel channel_of(WireMessage::Kind kind) {
    switch (kind) {
    case WireMessage::Kind::Keys: return Channel::Keys;
    case WireMessage::Kind::Presence: return Channel::Presence;
    // Line, Action and Private share this channel; a new kind lands here too unless it gets a case
    // of its own.
    default: return Channel::Lines;
    }
}

std::string new_run() {
    std::random_device device;
    // Two 32-bit draws of eight hex digits each make 16 characters; the 17th byte holds the
    // terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", device(), device());
    return text;
}

std::int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string encode(const WireMessage& m) {
    json j = {{"v", kWireVersion}, {"kind", kKindNames[static_cast<int>(m.kind)]},
              {"board", m.board},  {"run", m.run},
              {"seq", m.seq},      {"time", m.time_ms}};
    if (m.kind == WireMessage::Kind::Presence) {
        json callers = json::array();
        for (const RemoteCaller& c : m.callers) callers.push_back({{"id", c.id}, {"name", c.name}});
        j["callers"] = std::move(callers);
        j["interval"] = m.interval_ms;
        j["leaving"] = m.leaving;
    } else {
        j["caller"] = m.caller;
        j["name"] = m.name;
        j["line"] = m.line;
        j["text"] = m.text;
        if (m.kind == WireMessage::Kind::Keys) {
            j["at"] = m.at;
            j["end"] = m.end;
        }
        if (m.kind == WireMessage::Kind::Private) j["to"] = m.to;
    }
    // Never throws: what is not UTF-8 goes out as U+FFFD.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<WireMessage> decode(std::string_view payload) {
    if (payload.size() > kMaxPayload) return std::nullopt;
    // A parse failure gives a discarded value instead of an exception. That is not an object
    // either, so the next check covers broken JSON as well as a bare array or number.
    json j = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    WireMessage m;
    if (!read_envelope(j, m)) return std::nullopt;
    bool ok = m.kind == WireMessage::Kind::Presence ? read_presence_fields(j, m) : read_caller_fields(j, m);
    if (!ok) return std::nullopt;
    return m;
}

}  // namespace torvel::link
