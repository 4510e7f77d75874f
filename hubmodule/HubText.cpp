#include "hubmodule/HubText.h"

#include <json/writer.h>

#include <cstring>
#include <memory>

#include "common/Core/JsonText.h"

namespace hubtext {

namespace {

const char* const kSecrets[] = {"key", "token", "access_token", "password", "passwd", "secret", "auth"};

bool IsSecretKey(const std::string& key) {
    for (const char* s : kSecrets)
        if (key == s)
            return true;
    return false;
}

constexpr size_t kShownBytes = 96;  // of a text that is not JSON
constexpr size_t kKeyLikeRun = 16;  // letters, digits and +/=_- in a row that may be a key
constexpr int64_t kMaxPingSeconds = 3600;

bool IsKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '_' || c == '-';
}

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSecretNameAt(const std::string& text, size_t i, size_t& length) {
    for (const char* s : kSecrets) {
        const size_t n = strlen(s);
        if (text.compare(i, n, s) == 0 && (i == 0 || !IsWordChar(text[i - 1])) &&
            (i + n == text.size() || !IsWordChar(text[i + n]))) {
            length = n;
            return true;
        }
    }
    return false;
}

// Masks, in place, the value after every secret name ("key": ..., token=...) and every run of
// key-like characters long enough to be a key or token itself.
void MaskLooseText(std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        size_t length = 0;
        if (!IsSecretNameAt(text, i, length))
            continue;
        size_t j = i + length;
        if (j < text.size() && (text[j] == '"' || text[j] == '\''))
            ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
            ++j;
        if (j >= text.size() || (text[j] != ':' && text[j] != '='))
            continue;
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '"' || text[j] == '\''))
            ++j;
        size_t end = j;
        while (end < text.size() && text[end] != '"' && text[end] != '\'' && text[end] != ',' &&
               text[end] != '}' && text[end] != ']' && text[end] != ' ' && text[end] != '&')
            ++end;
        text.replace(j, end - j, "***");
        i = j + 2;
    }
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() && IsKeyChar(text[end]))
            ++end;
        if (end - i >= kKeyLikeRun) {
            text.replace(i, end - i, "***");
            end = i + 3;
        }
        i = end == i ? i + 1 : end;
    }
}

// Length and masked first bytes of a text that is not JSON; bytes that are not printable
// ASCII show as '.', so that the line stays one line of text.
std::string DescribeUnparsable(const std::string& text) {
    std::string shown = text.substr(0, kShownBytes);
    for (char& c : shown)
        if (c < 0x20 || c > 0x7e)
            c = '.';
    MaskLooseText(shown);
    return "(not JSON, " + std::to_string(text.size()) + " bytes) '" + shown +
           (text.size() > kShownBytes ? "'..." : "'");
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
        return DescribeUnparsable(text);
    Mask(v);
    return Write(v);
}

bool PingSeconds(const Json::Value& reply, int64_t& seconds) {
    seconds = 0;
    if (!reply.isObject())
        return false;
    const Json::Value* ping = reply.find("ping", "ping" + 4);
    if (!ping || ping->isNull())
        return true;
    // Doubles too, as long as they are whole: 60.0 is sixty seconds. Checked as a double
    // first, since no integer conversion is defined for values far out of range.
    if (!ping->isNumeric())
        return false;
    const double value = ping->asDouble();
    if (!(value >= 0 && value <= kMaxPingSeconds) ||
        value != static_cast<double>(static_cast<int64_t>(value)))
        return false;
    seconds = static_cast<int64_t>(value);
    return true;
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
