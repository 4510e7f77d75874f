#include "chat/ChatRecords.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "chat/LocalNode.h"
#include "common/Core/JsonText.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

enum class Read { Missing, Ok, Bad };

// A member read as text: a string as it is, an integer (ids are 64-bit decimal numbers on the
// wire) as its decimal text. Any other type is refused so that a wrongly typed record never
// becomes a message, and jsoncpp never throws on the network thread.
Read ReadText(const Json::Value& object, const char* key, std::string& out) {
    out.clear();
    const Json::Value& value = object[key];
    switch (value.type()) {
        case Json::nullValue:
            return object.isMember(key) ? Read::Bad : Read::Missing;
        case Json::stringValue:
            out = value.asString();
            return Read::Ok;
        case Json::intValue:
            out = std::to_string(value.asLargestInt());
            return Read::Ok;
        case Json::uintValue:
            out = std::to_string(value.asLargestUInt());
            return Read::Ok;
        default:
            return Read::Bad;
    }
}

// Only a string is a text; used for members that are words or free text, never numbers.
Read ReadString(const Json::Value& object, const char* key, std::string& out) {
    out.clear();
    const Json::Value& value = object[key];
    if (value.isNull())
        return object.isMember(key) ? Read::Bad : Read::Missing;
    if (!value.isString())
        return Read::Bad;
    out = value.asString();
    return Read::Ok;
}

bool ReadTime(const Json::Value& value, int64_t& out) {
    if (value.type() == Json::intValue) {
        out = value.asInt64();
        return true;
    }
    if (value.type() == Json::uintValue && value.isInt64()) {
        out = value.asInt64();
        return true;
    }
    return false;
}

// The msg text of some kinds is itself a JSON object; anything else there means no message.
bool ParseInner(const std::string& text, Json::Value& out) {
    if (!orvandel::Core::ReadJson(text, out, orvandel::Core::JsonRules{true, true}))
        return false;
    return out.isObject();
}

// Reads optional text members of the inner object; false when one has a wrong type.
bool ReadInner(const Json::Value& inner, const char* key, std::string& out) {
    return ReadText(inner, key, out) != Read::Bad;
}

}  // namespace

std::shared_ptr<Message> MessageFromJson(const Json::Value& json) {
    if (!json.isObject())
        return nullptr;
    std::string msgId, author, kind;
    int64_t ts = 0;
    if (ReadText(json, "msg_id", msgId) != Read::Ok || ReadText(json, "author", author) != Read::Ok ||
        ReadString(json, "kind", kind) != Read::Ok || !ReadTime(json["ts"], ts))
        return nullptr;

    std::string msg;
    Read msgRead = ReadString(json, "msg", msg);
    if (msgRead == Read::Bad)
        return nullptr;
    std::string client;
    Read clientRead = ReadText(json, "client", client);
    if (clientRead == Read::Bad)
        return nullptr;
    std::string nid;
    if (ReadText(json, "nid", nid) == Read::Bad)
        return nullptr;

    auto make = [&](MessageKind k, std::string text, std::string clientId, uint32_t subState,
                    std::string payload, std::string node) {
        return std::make_shared<Message>(msgId, ts, std::move(text), std::move(clientId), author, k, subState,
                                         std::move(payload), std::move(node));
    };

    if (kind == "msg" || kind == "bot" || kind == "demo_msg") {
        if (clientRead != Read::Ok || msgRead != Read::Ok)
            return nullptr;
        MessageKind k = kind == "bot"        ? Bot
                        : kind == "demo_msg" ? DemoMessage
                        : client == author   ? ClientText
                                             : OwnText;
        return make(k, msg, client, 0, "", nid);
    }
    if (kind == "instruction" || kind == "permit") {
        if (kind == "instruction" && clientRead != Read::Ok)
            return nullptr;
        Json::Value inner;
        std::string permit, innerNid;
        if (!ParseInner(msg, inner) || !ReadInner(inner, "permit", permit) ||
            !ReadInner(inner, "nid", innerNid))
            return nullptr;
        if (kind == "instruction")
            return make(Instruction, permit, client, 0, "", innerNid);
        return make(Permit, permit, "", 0, "", innerNid);
    }
    if (kind == "greeting")
        return make(Greeting, "", "", 0, "", "");
    if (kind == "ra_request" || kind == "ra_granted" || kind == "ra_denied") {
        Json::Value inner;
        std::string req, innerNid;
        if (!ParseInner(msg, inner) || !ReadInner(inner, "req", req) || !ReadInner(inner, "nid", innerNid))
            return nullptr;
        uint32_t step = kind == "ra_request" ? 0 : kind == "ra_granted" ? 1 : 2;
        return make(RemoteAccess, req, "", step, innerNid, "");
    }
    if (kind == "rc_connect" || kind == "rc_disconnect") {
        Json::Value inner;
        std::string operatorNid;
        if (!ParseInner(msg, inner) || !ReadInner(inner, "operator_nid", operatorNid))
            return nullptr;
        // Remote-control events of other operators are not shown.
        if (operatorNid != GetLocalNodeId())
            return nullptr;
        return make(RemoteControl, msg, "", kind == "rc_connect" ? 3 : 4, operatorNid, nid);
    }
    if (kind == "session_start" || kind == "session_stop" || kind == "service")
        return nullptr;
    return make(Other, kind, "", 0, "", "");
}

bool IsUnreadIncoming(const Message& message) {
    return message.kind == ClientText || message.kind == Bot;
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
