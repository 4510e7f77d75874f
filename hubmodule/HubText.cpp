#include "hubmodule/HubText.h"

#include <json/writer.h>

#include <cstring>
#include <memory>

#include "common/Core/JsonText.h"

namespace hubtext {

namespace {

bool IsSecretKey(const std::string& key) {
    static const char* const kSecrets[] = {"key",    "token",  "access_token", "password",
                                           "passwd", "secret", "auth"};
    for (const char* s : kSecrets)
        if (key == s)
            return true;
    return false;
}

void Mask(Json::Value& v) {
    if (v.isObject()) {
        for (const std::string& key : v.getMemberNames()) {
            if (IsSecretKey(key) && !v[key].isNull())
                v[key] = "***";
            else
                Mask(v[key]);
        }
    } else if (v.isArray()) {
        for (Json::Value& item : v)
            Mask(item);
    }
}

}  // namespace

bool Parse(const std::string& text, Json::Value& out) {
    return orvandel::Core::ReadJson(text, out, orvandel::Core::JsonRules{true, true});
}

std::string Write(const Json::Value& message) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, message);
}

std::string MaskSecrets(const std::string& text) {
    Json::Value v;
    if (!Parse(text, v))
        return text;
    Mask(v);
    return Write(v);
}

bool ValueText(const Json::Value& value, std::string& out) {
    if (value.isNull()) {
        out.clear();
        return true;
    }
    if (value.isArray() || value.isObject())
        return false;
    out = value.asString();
    return true;
}

bool Text(const Json::Value& object, const char* key, std::string& out) {
    if (!object.isObject())
        return false;
    const Json::Value* v = object.find(key, key + strlen(key));
    if (!v) {
        out.clear();
        return true;
    }
    return ValueText(*v, out);
}

}  // namespace hubtext
