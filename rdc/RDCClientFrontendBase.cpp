/*
 * Turns the view's pointer and keyboard input into calls on the session's Backend. Moves, button
 * changes and wheel steps all pass through SendPointer, and Buttons carries the held buttons from
 * one call to the next, so a move during a drag still reports them. With no Backend, or when it
 * returns false, the event is reported on standard output and not retried.
 */
#include "rdc/RDCClientFrontendBase.h"

#include <cstdio>
#include <utility>

#include "rdc/RDCClientBackend.h"
#include "rdc/RDCMessages.h"

using namespace corvane::rdc::protocol;

RDCClientFrontendBase::RDCClientFrontendBase(uint32_t, std::shared_ptr<RDCClientBackend> backend)
    : Backend(std::move(backend)) {}

bool RDCClientFrontendBase::SendPointer(int x, int y, uint16_t mask) {
    return Backend && Backend->SendMouseEvent(static_cast<int16_t>(x), static_cast<int16_t>(y), mask);
}

void RDCClientFrontendBase::SendMouseEvent(Point point) {
    const int16_t x = static_cast<int16_t>(point.x), y = static_cast<int16_t>(point.y);
    if (!SendPointer(x, y, Buttons))
        std::printf("SendMouseEvent(%d, %d, 0x%02x) failed\n", x, y, Buttons);
}

void RDCClientFrontendBase::SendMousePress(uint16_t bits) {
    // Buttons changes before the send and keeps the change if the send fails. With 0x01 held,
    // pressing 0x04 sends 0x05; releasing 0x01 then sends 0x04.
    Buttons = static_cast<uint16_t>(Buttons | bits);
    if (!SendPointer(-1, -1, Buttons))
        std::printf("SendMouseEvent(%d, %d, 0x%02x) failed\n", -1, -1, Buttons);
}

void RDCClientFrontendBase::SendMouseRelease(uint16_t bits) {
    Buttons = static_cast<uint16_t>(Buttons & ~bits);
    if (!SendPointer(-1, -1, Buttons))
        std::printf("SendMouseEvent(%d, %d, 0x%02x) failed\n", -1, -1, Buttons);
}

void RDCClientFrontendBase::SendMouseButtons(uint16_t mask) {
    if (!SendPointer(-1, -1, mask))
        std::printf("SendMouseEvent(%d, %d, 0x%02x) failed\n", -1, -1, mask);
}

void RDCClientFrontendBase::SendMouseWheel(int delta) {
    // The step travels in the y argument and the wheel bit goes into this message only; stored in
    // Buttons, it would mark every later move as a wheel step.
    if (!SendPointer(-1, delta, static_cast<uint16_t>(Buttons | kVerticalWheel)))
        std::printf("SendMouseEvent(%d) failed\n", delta);
}

void RDCClientFrontendBase::SendMouseHWheel(int delta) {
    if (!SendPointer(delta, -1, static_cast<uint16_t>(Buttons | kHorizontalWheel)))
        std::printf("SendMouseEvent(%d) failed\n", delta);
}

void RDCClientFrontendBase::SendKeyboardEvent(uint32_t usage, bool down) {
    if (!Backend || !Backend->SendKeyboardEvent(usage, down))
        std::printf(down ? "SendKeyboardEvent(%d, true) failed\n" : "SendKeyboardEvent(%d, false) failed\n",
                    static_cast<int>(usage));
}
