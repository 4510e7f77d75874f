#pragma once

// The sharing side's injection of viewers' input: keys reach the desktop only as pressed and
// released pairs, pointer buttons as changes, and what a viewer left pressed is released when
// it ends. Decisions are made under the input lock; the injections themselves run after it, in
// the order decided, so that a desktop that is slow to take an event holds up no viewer's
// receive loop but the one running the injections, and no viewer's end.

#include <cstdint>
#include <mutex>
#include <set>

#include "rdc/RDCConnection.h"
#include "rdc/SerialQueue.h"

namespace corvane {
namespace rdc {
namespace protocol {
struct MessageHeader;
}  // namespace protocol

class SharingInput {
public:
    void OnKey(RDCConnection& connection, const protocol::MessageHeader& header);
    void OnPointer(RDCConnection& connection, const protocol::MessageHeader& header);
    // Releases what the connection's viewer left pressed; its later input is dropped.
    void Release(RDCConnection& connection);

private:
    // Pressed keys and buttons of every connection, and the connections whose input has ended.
    std::mutex lock_;
    std::set<uint32_t> closed_;  // under lock_
    SerialQueue injections_;
};

}  // namespace rdc
}  // namespace corvane
