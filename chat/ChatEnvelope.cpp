/*
 * Turns Socket.IO messages into plain values and back, and prepares them for the log. The readers
 * go through Find and IsKind, so a missing key, a null pointer and a member of the wrong kind end
 * the same way, in a default or an empty result. The builders rest on ParseDecimal, which refuses
 * text that is not a 64-bit number. ToLogJson walks a message recursively and replaces chat texts
 * and credentials on the way. No function keeps state between calls.
 */
#include "chat/ChatEnvelope.h"

#include <cctype>
#include <limits>

namespace corvane {
namespace ks2 {
namespace chat {

const std::string kMessagesKey = "messages";

namespace {

sio::message::ptr Find(const sio_map_t& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

bool IsKind(const sio::message::ptr& m, sio::message::flag flag) {
    return m && m->get_flag() == flag;
}

}  // namespace

int GetInt(const sio_map_t& map, const std::string& key, int def) {
    auto m = Find(map, key);
    if (!IsKind(m, sio::message::flag_integer))
        return def;
    // The casts through unsigned types cut the value without a signed overflow: 4294967297 reads
    // as 1 and 4294967295 as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m->get_int())));
}

int64_t GetInt64(const sio_map_t& map, const std::string& key, int64_t def) {
    auto m = Find(map, key);
    return IsKind(m, sio::message::flag_integer) ? m->get_int() : def;
}

std::string GetString(const sio_map_t& map, const std::string& key, const std::string& def) {
    auto m = Find(map, key);
    return IsKind(m, sio::message::flag_string) ? m->get_string() : def;
}

std::optional<bool> GetBool(const sio_map_t& map, const std::string& key) {
    auto m = Find(map, key);
    if (!IsKind(m, sio::message::flag_boolean))
        return std::nullopt;
    return m->get_bool();
}

std::string GetError(const sio_map_t& map) {
    auto m = Find(map, "_e");
    // An integer 0 comes back as "0", which is not the empty text returned for a missing member.
    if (IsKind(m, sio::message::flag_integer))
        return std::to_string(m->get_int());
    if (IsKind(m, sio::message::flag_string))
        return m->get_string();
    return "";
}

std::optional<std::string> GetOptionalString(const sio_map_t& map, const std::string& key) {
    auto m = Find(map, key);
    if (!IsKind(m, sio::message::flag_string))
        return std::nullopt;
    return m->get_string();
}

std::vector<sio::message::ptr> GetArray(const sio_map_t& map, const std::string& key) {
    auto m = Find(map, key);
    if (!IsKind(m, sio::message::flag_array))
        return {};
    return m->get_vector();
}

sio_map_t GetObject(const sio_map_t& map, const std::string& key) {
    // Find gives null for a missing key, which MembersOf accepts and turns into an empty map.
    return MembersOf(Find(map, key));
}

sio_map_t MembersOf(const sio::message::ptr& message) {
    if (!IsKind(message, sio::message::flag_object))
        return {};
    return message->get_map();
}

// Leaves value untouched when it returns false. "12ab" reads as 12, while "-" and "ab" fail for
// want of a digit.
bool ParseDecimal(const std::string& text, int64_t& value) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t first = i;
    // Accumulated as a negative number so that the lowest 64-bit value fits too.
    int64_t acc = 0;
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // The first test keeps acc * 10 from overflowing, the second keeps the digit from taking
        // it below the lowest value. For "9223372036854775808" the last step compares two equal
        // numbers and passes, leaving acc at the lowest value.
        if (acc < lowest / 10 || acc * 10 < lowest + digit)
            return false;
        acc = acc * 10 - digit;
    }
    if (i == first)
        return false;
    if (!negative) {
        // The lowest value has no positive counterpart, so 9223372036854775808 is refused here
        // although the same digits after a minus sign are accepted.
        if (acc == lowest)
            return false;
        acc = -acc;
    }
    value = acc;
    return true;
}

sio::message::ptr MakeInt(int64_t value) {
    return sio::message::make_int(value);
}

sio::message::ptr MakeIntFromText(const std::string& text) {
    int64_t value = 0;
    if (!ParseDecimal(text, value))
        return nullptr;
    return MakeInt(value);
}

sio::message::ptr MakeRequest(const std::string& event) {
    auto object = sio::message::make_object();
    object->get_map()["_"] = sio::message::make_string(event);
    return object;
}

namespace {

// Errs towards hiding: only a non-empty string type other than "msg" lets the text through to the
// log.
bool HidesChatText(const sio::message::map& members) {
    auto type = members.find("type");
    if (type == members.end() || !IsKind(type->second, sio::message::flag_string))
        return true;
    const std::string& t = type->second->get_string();
    return t.empty() || t == "msg";
}

bool IsCredentialKey(const std::string& key) {
    return key == "token" || key == "auth";
}

}  // namespace

Json::Value ToLogJson(const sio::message::ptr& message) {
    if (!message)
        return Json::Value();
    switch (message->get_flag()) {
        case sio::message::flag_integer:
            return Json::Value(static_cast<Json::Int64>(message->get_int()));
        case sio::message::flag_double:
            return Json::Value(message->get_double());
        case sio::message::flag_string:
            return Json::Value(message->get_string());
        case sio::message::flag_boolean:
            return Json::Value(message->get_bool());
        case sio::message::flag_array: {
            Json::Value out(Json::arrayValue);
            for (const auto& e : message->get_vector())
                out.append(ToLogJson(e));
            return out;
        }
        case sio::message::flag_object: {
            Json::Value out(Json::objectValue);
            const auto& members = message->get_map();
            const bool hide = HidesChatText(members);
            for (const auto& [key, value] : members) {
                // Both key tests come before the recursion, so whatever sits under such a key is
                // replaced whole and not walked.
                if (hide && key == "msg")
                    out[key] = "...";
                else if (IsCredentialKey(key))
                    // A credential of any other type (a number, an object holding the token)
                    // is hidden as well.
                    out[key] =
                        IsKind(value, sio::message::flag_string) ? MaskSecret(value->get_string()) : "***";
                else
                    out[key] = ToLogJson(value);
            }
            return out;
        }
        // Both kinds are logged as JSON null, so the bytes of a binary message do not reach the
        // log.
        case sio::message::flag_binary:
        case sio::message::flag_null:
            break;
    }
    return Json::Value();
}

// pieceBytes must be above zero, or start would not advance. With the defaults at most 5 * 4096 =
// 20480 bytes are kept.
std::vector<std::string> SplitChatText(const std::string& text, size_t pieceBytes, size_t maxPieces) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size() && pieces.size() < maxPieces) {
        size_t end = std::min(text.size(), start + pieceBytes);
        if (end < text.size()) {
            // Step back over continuation bytes so that the next piece starts on a character.
            size_t cut = end;
            // Here end is below the text size, so text[cut] is in range. With pieceBytes 4 and
            // "abc" followed by a two-byte character, byte 4 is a continuation byte, cut moves to
            // 3 and the pieces are "abc" and the whole character.
            while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut;
            // If the search ran back to start, the byte limit stands; taking cut would give an
            // empty piece and no progress.
            if (cut > start)
                end = cut;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    return pieces;
}

// An empty secret stays empty, so a log line still shows whether one was set, without giving its
// length.
std::string MaskSecret(const std::string& secret) {
    return secret.empty() ? "" : "***";
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
