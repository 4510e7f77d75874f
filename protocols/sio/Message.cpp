/*
 * Builds the tagged values that events carry and converts them to and from JsonCpp values. Each
 * make function sets the flag together with the member that holds its value, and readers go by the
 * flag. The two conversions recurse through arrays and objects, as deep as the data is nested.
 */
#include "protocols/sio/Message.h"

namespace sio {

message::ptr message::make_int(int64_t value) {
    ptr m(new message(flag_integer));
    m->int_ = value;
    return m;
}

message::ptr message::make_double(double value) {
    ptr m(new message(flag_double));
    m->double_ = value;
    return m;
}

message::ptr message::make_string(std::string value) {
    ptr m(new message(flag_string));
    m->text_ = std::move(value);
    return m;
}

// Shares text_ with strings, so the flag alone tells them apart; the bytes may include zeros.
message::ptr message::make_binary(std::string bytes) {
    ptr m(new message(flag_binary));
    m->text_ = std::move(bytes);
    return m;
}

message::ptr message::make_array(list elements) {
    ptr m(new message(flag_array));
    m->array_ = std::move(elements);
    return m;
}

message::ptr message::make_object(map members) {
    ptr m(new message(flag_object));
    m->object_ = std::move(members);
    return m;
}

message::ptr message::make_bool(bool value) {
    ptr m(new message(flag_boolean));
    m->bool_ = value;
    return m;
}

message::ptr message::make_null() { return ptr(new message(flag_null)); }

// Returns a null pointer both for a missing key and for a message that is not an object. A JSON
// null read by from_json is different: it is found, as a message with flag_null.
message::ptr message::find(const std::string& key) const {
    if (flag_ != flag_object)
        return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : it->second;
}

// A null pointer becomes JSON null, like a null message, so lists and maps may contain one.
Json::Value to_json(const message::ptr& m) {
    if (!m)
        return Json::Value();
    switch (m->get_flag()) {
        case message::flag_integer: return Json::Value(static_cast<Json::Int64>(m->get_int()));
        case message::flag_double: return Json::Value(m->get_double());
        case message::flag_string: return Json::Value(m->get_string());
        case message::flag_boolean: return Json::Value(m->get_bool());
        case message::flag_array: {
            Json::Value v(Json::arrayValue);
            for (const auto& e : m->get_vector())
                v.append(to_json(e));
            return v;
        }
        case message::flag_object: {
            Json::Value v(Json::objectValue);
            for (const auto& kv : m->get_map())
                v[kv.first] = to_json(kv.second);
            return v;
        }
        // The bytes of a binary are not written: it turns into null, and a caller that needs them
        // must handle them separately.
        case message::flag_binary:
        case message::flag_null: break;
    }
    return Json::Value();
}

message::ptr from_json(const Json::Value& v) {
    switch (v.type()) {
        case Json::intValue: return message::make_int(v.asInt64());
        case Json::uintValue:
            // An unsigned value that fits stays an integer, up to 9223372036854775807. A larger
            // one becomes a double and may lose its low digits: 18446744073709551615 turns into
            // 18446744073709551616.
            if (v.isInt64())
                return message::make_int(v.asInt64());
            return message::make_double(v.asDouble());
        case Json::realValue: return message::make_double(v.asDouble());
        case Json::stringValue: return message::make_string(v.asString());
        case Json::booleanValue: return message::make_bool(v.asBool());
        case Json::arrayValue: {
            message::list elements;
            elements.reserve(v.size());
            for (const auto& e : v)
                elements.push_back(from_json(e));
            return message::make_array(std::move(elements));
        }
        case Json::objectValue: {
            message::map members;
            for (auto it = v.begin(); it != v.end(); ++it)
                members[it.name()] = from_json(*it);
            return message::make_object(std::move(members));
        }
        case Json::nullValue: break;
    }
    return message::make_null();
}

}  // namespace sio
