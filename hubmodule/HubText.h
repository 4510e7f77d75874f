#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace hubtext {

// Parses one hub message; false when the text is not JSON.
bool Parse(const std::string& text, Json::Value& out);
// Compact JSON, members in ascending order of their keys, no trailing line feed.
std::string Write(const Json::Value& message);
// The text with the values of secret members ("key", "token", passwords...) replaced by a
// mark, for log lines. Text that is not JSON gives its length and its first bytes only, with
// every value after a secret name and every long key-like run of characters masked.
std::string MaskSecrets(const std::string& text);

// Reads the keep-alive interval of a hello reply: "ping" as a whole number of seconds from 0
// to 3600, 0 (no pings) when the member is missing or null. False for anything else.
bool PingSeconds(const Json::Value& reply, int64_t& seconds);

// Reads member key of an object as text: a missing or null member gives "", a string its
// value, a number or boolean its decimal or "true"/"false" text. False for an array or an
// object, which the hub never sends where text is expected.
bool Text(const Json::Value& object, const char* key, std::string& out);
// A value that stands where text is expected, converted as Text does.
bool ValueText(const Json::Value& value, std::string& out);

}  // namespace hubtext
