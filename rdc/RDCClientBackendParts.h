#pragma once

// What the files of the viewing session (rdc/RDCClientBackend*.cpp) share; for them only.

#include <cstdint>
#include <memory>
#include <mutex>

#include "desktop/ScreenCapture.h"
#include "rdc/RDCConnection.h"
#include "rdc/RDCUtils.h"

namespace corvane {
namespace rdc {
namespace viewing {

using utils::BufferPtr;

// The record of a report that is not an announcement: defaults and the monitor id.
inline TQ::Screen_Capture::Monitor ReportRecord(uint32_t monitor) {
    TQ::Screen_Capture::Monitor record;
    record.Id = static_cast<int32_t>(monitor);
    return record;
}

// Pixels shared with the buffer that holds them.
inline std::shared_ptr<const uint8_t> SharedPixels(const BufferPtr& buffer) {
    return std::shared_ptr<const uint8_t>(buffer, buffer->data());
}

inline bool HasTransport(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.ListLock);
    return !connection.Transports.empty();
}

}  // namespace viewing
}  // namespace rdc
}  // namespace corvane
