#pragma once

// What the parts of the sharing server ask of a viewer's connection: whether it can be reached,
// what it takes, which encoding it uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rdc/RDCConnection.h"
#include "rdc/RDCProtocol.h"

namespace corvane {
namespace rdc {
namespace viewers {

inline bool HasTransport(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.ListLock);
    return !connection.Transports.empty();
}

inline bool IsVideo(int32_t encoding) {
    using protocol::EncodingType;
    return encoding == EncodingType::H264 || encoding == EncodingType::VP8 || encoding == EncodingType::VP9;
}

// Encodings a viewer may switch to; PNG and QOI are refused.
inline bool IsSelectable(int32_t encoding) {
    using protocol::EncodingType;
    return encoding == EncodingType::Raw || encoding == EncodingType::JPEG || IsVideo(encoding);
}

inline int32_t EncodingOf(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.CodecLock);
    return connection.Encoding;
}

// The predicates of the broadcasts.
inline bool Reachable(const std::shared_ptr<RDCConnection>& c) {
    return HasTransport(*c);
}
inline bool TakesPushedFiles(const std::shared_ptr<RDCConnection>& c) {
    return HasTransport(*c) && c->Mode < 2;
}
inline bool TakesOfferedFiles(const std::shared_ptr<RDCConnection>& c) {
    return HasTransport(*c) && c->Mode >= 2;
}
inline std::function<bool(std::shared_ptr<RDCConnection>)> WatchesMonitor(uint32_t monitor) {
    return [monitor](const std::shared_ptr<RDCConnection>& c) { return HasTransport(*c) && c->HasMonitor(monitor); };
}

}  // namespace viewers
}  // namespace rdc
}  // namespace corvane
