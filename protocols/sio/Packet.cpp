/*
 * Converts Socket.IO packets between text and structured form, carrying binary values apart from
 * the JSON. Inbound, decode splits off the header and parses the payload, and resolve later turns
 * that payload into messages once the attachments are at hand. Outbound, encode swaps binaries for
 * numbered placeholders and collects their bytes; the numbers index the same list that resolve
 * reads on the other side. The functions keep no state between calls, and the readers report
 * failure by returning false, with a reason text except from resolve.
 */
#include "protocols/sio/Packet.h"

#include <cmath>
#include <memory>

#include "common/Core/JsonText.h"

namespace sio {
namespace wire {

namespace {

// One hour, applied to the ping interval and the time-out separately, so the sum a watchdog is
// later armed with stays at or below 7,200,000 ms.
constexpr int64_t kMaxIntervalMs = 3600 * 1000;

bool ParseJson(const char* begin, const char* end, Json::Value& out, std::string& error) {
    if (!orvandel::Core::ReadJson(std::string_view(begin, end - begin), out)) {
        error = "bad JSON";
        return false;
    }
    return true;
}

// The wire form of a message: binaries become numbered placeholders, and doubles that JSON
// cannot express (NaN, infinities) become null as they would in a browser.
Json::Value ToWire(const message::ptr& m, std::vector<std::string>& binaries) {
    if (!m)
        return Json::Value();
    switch (m->get_flag()) {
        case message::flag_binary: {
            Json::Value v(Json::objectValue);
            v["_placeholder"] = true;
            // The number is the size before the push, which is the index the bytes are about to
            // get: with an empty list the first binary is 0 and the next is 1. Pushing first would
            // shift every reference by one.
            v["num"] = static_cast<Json::UInt>(binaries.size());
            binaries.push_back(m->get_binary());
            return v;
        }
        case message::flag_string: return Json::Value(valid_utf8(m->get_string()));
        case message::flag_double:
            return std::isfinite(m->get_double()) ? Json::Value(m->get_double()) : Json::Value();
        case message::flag_array: {
            Json::Value v(Json::arrayValue);
            for (const auto& e : m->get_vector())
                v.append(ToWire(e, binaries));
            return v;
        }
        case message::flag_object: {
            Json::Value v(Json::objectValue);
            for (const auto& kv : m->get_map())
                v[valid_utf8(kv.first)] = ToWire(kv.second, binaries);
            return v;
        }
        default: return to_json(m);
    }
}

// Exactly two members are required, so an object that merely contains a "_placeholder" key among
// others stays ordinary data. The value of "num" is not judged here: a bad one makes Resolve fail
// instead of passing as a plain object.
bool IsPlaceholder(const Json::Value& v) {
    return v.isObject() && v.size() == 2 && v["_placeholder"].isBool() && v["_placeholder"].asBool() &&
           v.isMember("num");
}

// Walks the payload depth first and stops at the first placeholder that cannot be filled. Results
// are built in locals, so out is assigned only on success. The placeholder test comes before the
// object branch because a placeholder is itself an object. With two attachments, "num" 1 takes the
// second and "num" 2 fails.
bool Resolve(const Json::Value& v, const std::vector<std::string>& attachments, message::ptr& out) {
    if (IsPlaceholder(v)) {
        // isUInt first: the integer readers throw on numbers out of their range.
        const Json::Value& num = v["num"];
        if (!num.isUInt() || num.asUInt() >= attachments.size())
            return false;
        out = message::make_binary(attachments[num.asUInt()]);
        return true;
    }
    if (v.isArray()) {
        message::list elements;
        elements.reserve(v.size());
        for (const auto& e : v) {
            message::ptr m;
            if (!Resolve(e, attachments, m))
                return false;
            elements.push_back(std::move(m));
        }
        out = message::make_array(std::move(elements));
        return true;
    }
    if (v.isObject()) {
        message::map members;
        for (auto it = v.begin(); it != v.end(); ++it) {
            message::ptr m;
            if (!Resolve(*it, attachments, m))
                return false;
            members[it.name()] = std::move(m);
        }
        out = message::make_object(std::move(members));
        return true;
    }
    // Only scalars and null arrive here; containers are rebuilt above so that placeholders nested
    // at any depth are found.
    out = from_json(v);
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the UTF-8 sequence at text[i]. A well-formed one sets valid; otherwise the count
// covers the longest start of a sequence found there (at least one byte), which stands for
// one replacement character.
size_t Utf8Sequence(const std::string& text, size_t i, bool& valid) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    valid = false;
    if (c < 0x80) {
        valid = true;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms and those above 0xF4 only values
    // past U+10FFFF, so they fall through to the last branch with stray continuation bytes and
    // count as one bad byte.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;  // overlong
        else if (c == 0xED)
            high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;  // overlong
        else if (c == 0xF4)
            high = 0x8F;  // past U+10FFFF
    } else {
        return 1;
    }
    size_t k = 1;
    for (; k < length && i + k < text.size(); ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80)
            return k;
    }
    // The loop also stops at the end of the text, so a cut sequence is invalid: E2 82 at the end
    // gives k = 2 against a length of 3, and both bytes share one replacement. E0 80 instead fails
    // at the second byte and returns 1, leaving 80 to be replaced separately.
    valid = k == length;
    return k;
}

}  // namespace

std::string valid_utf8(const std::string& text) {
    bool valid = true;
    size_t i = 0;
    size_t length = 0;
    // This first pass looks for a fault without building anything. The break skips the increment,
    // so i stays on the first bad sequence; the prefix before it is then copied whole and the
    // second loop resumes from there.
    for (; i < text.size(); i += length) {
        length = Utf8Sequence(text, i, valid);
        if (!valid)
            break;
    }
    if (i == text.size())
        return text;
    std::string out(text, 0, i);
    for (; i < text.size(); i += length) {
        length = Utf8Sequence(text, i, valid);
        if (valid)
            out.append(text, i, length);
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

bool parse_open(const std::string& json, open_info& out, std::string& error) {
    Json::Value v;
    if (!ParseJson(json.data(), json.data() + json.size(), v, error))
        return false;
    // The object test has to come first, since jsoncpp's lookup by name throws on an array, a
    // string or a number.
    if (!v.isObject() || !v["sid"].isString()) {
        error = "open packet without a session id";
        return false;
    }
    const Json::Value& interval = v["pingInterval"];
    const Json::Value& timeout = v["pingTimeout"];
    // isInt64 first: asLargestInt throws on whole numbers out of its range (1e19).
    if (!interval.isInt64() || !timeout.isInt64() || interval.asLargestInt() <= 0 ||
        timeout.asLargestInt() <= 0 || interval.asLargestInt() > kMaxIntervalMs ||
        timeout.asLargestInt() > kMaxIntervalMs) {
        error = "open packet with bad ping intervals";
        return false;
    }
    out.sid = v["sid"].asString();
    out.ping_interval_ms = interval.asLargestInt();
    out.ping_timeout_ms = timeout.asLargestInt();
    return true;
}

// Reads the parts in wire order: type digit, attachment count with '-', namespace up to ',',
// acknowledgement id, JSON payload. For 51-/chat,7["img"] that gives binary_event, 1 attachment,
// "/chat", id 7 and a one-element array. Optional parts that are absent keep the defaults of
// packet. After a false return out may be partly filled and must not be used.
bool decode(const std::string& text, packet& out, std::string& error) {
    size_t i = 0;
    const size_t n = text.size();
    if (n == 0 || text[0] < '0' || text[0] > '6') {
        error = "unknown packet type";
        return false;
    }
    out = packet();
    out.type = static_cast<packet_type>(text[0] - '0');
    i = 1;

    if (out.type == packet_type::binary_event || out.type == packet_type::binary_ack) {
        const size_t start = i;
        int count = 0;
        // Stopping after four digits keeps count at 9999 or less, so it cannot overflow; a fifth
        // digit then fails the test for '-'.
        while (i < n && IsDigit(text[i]) && i - start < 4)
            count = count * 10 + (text[i++] - '0');
        if (i == start || i >= n || text[i] != '-' || count > kMaxAttachments) {
            error = "bad attachment count";
            return false;
        }
        out.attachments = count;
        ++i;
    }

    if (i < n && text[i] == '/') {
        // Without a comma the namespace runs to the end of the text, so a bare 1/chat is accepted
        // with no id and no payload.
        const size_t comma = text.find(',', i);
        const size_t end = comma == std::string::npos ? n : comma;
        out.nsp = text.substr(i, end - i);
        i = comma == std::string::npos ? n : comma + 1;
    }

    if (i < n && IsDigit(text[i])) {
        const size_t start = i;
        int64_t id = 0;
        while (i < n && IsDigit(text[i])) {
            // Eighteen digits at most stay below the signed 64-bit limit of about 9.22e18, so the
            // arithmetic below cannot overflow.
            if (i - start >= 18) {
                error = "acknowledgement id too long";
                return false;
            }
            id = id * 10 + (text[i++] - '0');
        }
        out.id = id;
    }

    if (i < n && !ParseJson(text.data() + i, text.data() + n, out.data, error))
        return false;

    switch (out.type) {
        case packet_type::event:
        case packet_type::binary_event:
            if (!out.data.isArray() || out.data.empty() || !out.data[0].isString()) {
                error = "event without a name";
                return false;
            }
            break;
        case packet_type::ack:
        case packet_type::binary_ack:
            // The id is still -1 when no digits were read, which makes it mandatory here. An
            // absent payload is null and means an acknowledgement without arguments.
            if (out.id < 0 || !(out.data.isArray() || out.data.isNull())) {
                error = "bad acknowledgement";
                return false;
            }
            break;
        case packet_type::connect:
            if (!out.data.isNull() && !out.data.isObject()) {
                error = "bad connect payload";
                return false;
            }
            break;
        case packet_type::disconnect:
        case packet_type::connect_error: break;
    }
    return true;
}

bool resolve(const Json::Value& data, const std::vector<std::string>& attachments, message::ptr& out) {
    return Resolve(data, attachments, out);
}

namespace {
// The default namespace is left out on the wire: "/" gives an empty prefix and "/chat" gives
// "/chat,", where the comma is what decode looks for.
std::string NamespacePrefix(const std::string& nsp) {
    return nsp.empty() || nsp == "/" ? std::string() : nsp + ",";
}
}  // namespace

std::string encode_connect(const std::string& nsp) { return "0" + NamespacePrefix(nsp); }

std::string encode_disconnect(const std::string& nsp) { return "1" + NamespacePrefix(nsp); }

// The payload is built before the header because the attachment count precedes it in the text. The
// count, not the type passed in, selects the plain or binary variant: an event with one binary
// argument starts with 51-, without binaries with 2. An id of 0 is valid and written; negative
// means none.
std::string encode(packet_type type, const std::string& nsp, int64_t id, const std::string& name,
                   const message::list& args, std::vector<std::string>& binaries) {
    Json::Value payload(Json::arrayValue);
    if (type == packet_type::event || type == packet_type::binary_event)
        payload.append(valid_utf8(name));
    const size_t first = binaries.size();
    for (const auto& a : args)
        payload.append(ToWire(a, binaries));
    const size_t count = binaries.size() - first;

    std::string text;
    if (count > 0) {
        const bool isAck = type == packet_type::ack || type == packet_type::binary_ack;
        text += static_cast<char>('0' + static_cast<int>(isAck ? packet_type::binary_ack : packet_type::binary_event));
        text += std::to_string(count) + "-";
    } else {
        const bool isAck = type == packet_type::ack || type == packet_type::binary_ack;
        text += static_cast<char>('0' + static_cast<int>(isAck ? packet_type::ack : packet_type::event));
    }
    text += NamespacePrefix(nsp);
    if (id >= 0)
        text += std::to_string(id);
    text += orvandel::Core::WriteCompactJson(payload);
    return text;
}

}  // namespace wire
}  // namespace sio
