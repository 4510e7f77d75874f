#pragma once

// The shape shared by every chat and quick-connect event: the members of a Socket.IO object,
// the typed readers that the handlers use on them, the builders of integer members and the
// JSON form in which events are logged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "protocols/sio/Message.h"

namespace corvane {
namespace ks2 {
namespace chat {

// The members of one Socket.IO object by key.
using sio_map_t = std::map<std::string, sio::message::ptr>;

// Key under which the history reply carries its entries.
extern const std::string kMessagesKey;

// Readers; each looks the key up once. A member of another kind than the one asked for reads
// as absent.

// Integer member cut to its low 32 bits, else the default.
int GetInt(const sio_map_t& map, const std::string& key, int def);
// Integer member with its full value, else the default. Ids are read with this one.
int64_t GetInt64(const sio_map_t& map, const std::string& key, int64_t def);
// String member, else the default. Returned by value: the default may be a temporary.
std::string GetString(const sio_map_t& map, const std::string& key, const std::string& def);
std::optional<bool> GetBool(const sio_map_t& map, const std::string& key);
// "_e": an integer as decimal text, a string as it is, anything else "".
std::string GetError(const sio_map_t& map);
std::optional<std::string> GetOptionalString(const sio_map_t& map, const std::string& key);
std::vector<sio::message::ptr> GetArray(const sio_map_t& map, const std::string& key);
// The members of an object member; empty when absent or not an object.
sio_map_t GetObject(const sio_map_t& map, const std::string& key);
// The members of a message; an argument that is not an object reads as one without members.
sio_map_t MembersOf(const sio::message::ptr& message);

// Reads a decimal integer the way ids are written: optional leading white space, an optional
// sign, then digits up to the first other character. False when there is no digit or the
// value does not fit 64 bits.
bool ParseDecimal(const std::string& text, int64_t& value);

sio::message::ptr MakeInt(int64_t value);
// The text as an integer member (see ParseDecimal); null when the text is not a number, so
// that a request is never sent with a made-up id.
sio::message::ptr MakeIntFromText(const std::string& text);

// A new request object whose "_" repeats the event name.
sio::message::ptr MakeRequest(const std::string& event);

// The JSON form of an event for the log. Chat texts are hidden: the "msg" of an object whose
// "type" is absent, not a string, empty or "msg" becomes "...", at every depth. Credentials
// ("token", "auth") become "***" wherever they appear.
Json::Value ToLogJson(const sio::message::ptr& message);

// Cuts a chat text into pieces of at most pieceBytes bytes, never inside a UTF-8 character,
// and at most maxPieces pieces; what does not fit is dropped. A run of bytes that is not
// UTF-8 is cut at the byte limit.
std::vector<std::string> SplitChatText(const std::string& text, size_t pieceBytes = 4096,
                                       size_t maxPieces = 5);

// Hides a credential in a log line: "***" for a non-empty text, "" for an empty one.
std::string MaskSecret(const std::string& secret);

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
