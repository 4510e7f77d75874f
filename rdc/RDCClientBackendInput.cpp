// The operator's input to the sharer: sent in order on the session's sender loop, never
// waiting for the network on the caller's thread (the GUI thread).
#include "rdc/RDCClientBackend.h"

#include "rdc/RDCClientBackendParts.h"
#include "rdc/RDCMessages.h"

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::BufferPtr;
using corvane::rdc::viewing::HasTransport;

bool RDCClientBackend::SendMessage(const BufferPtr& message, bool interactive) {
    auto connection = std::atomic_load(&connection_);
    if (!connection || !HasTransport(*connection) || !message)
        return false;
    // Sent in order on the session's sender loop: a sharer that stops reading holds that loop
    // (up to the channel's send deadline), never the caller, which is the GUI thread for input.
    if (interactive)
        ++interactiveSends_;
    std::weak_ptr<RDCClientBackend> weak = weak_from_this();
    const bool queued = sender_->Post([weak, connection, message, interactive] {
        connection->Send(message->data(), message->size());
        if (auto self = interactive ? weak.lock() : nullptr)
            --self->interactiveSends_;
    });
    if (!queued && interactive)
        --interactiveSends_;
    return queued;
}

bool RDCClientBackend::SendFrameUpdateRequest(uint8_t flag, uint32_t monitor, uint16_t x, uint16_t y,
                                              uint16_t width, uint16_t height) {
    return SendMessage(FrameUpdateRequestMessage::Build(flag, monitor, x, y, width, height), false);
}

bool RDCClientBackend::SendKeyboardEvent(uint32_t usage, bool down) {
    return SendMessage(KeyEventMessage::Build(usage, down), false);
}

bool RDCClientBackend::SendMouseEvent(int16_t x, int16_t y, uint16_t mask) {
    return SendMessage(PointerEventMessage::Build(x, y, mask), true);
}
