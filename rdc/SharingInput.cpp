/*
 * Turns a viewer's key and pointer messages into desktop events and remembers per connection what
 * is held down, so that it can be let go at the end. Each handler takes lock_, drops input of an
 * id already in closed_, updates PressedKeys or LastButtons and posts the matching events, so
 * posting order follows the order of those updates. The queue is drained only after lock_ is
 * released. Nothing here takes an id out of closed_ again.
 */
#include "rdc/SharingInput.h"

#include "common/Core/Logging.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCServerSeams.h"

namespace corvane {
namespace rdc {

using namespace protocol;

namespace {
// The index is the button number put into InputButtonEvent, so the order matters, and the loops'
// bound of 5 must match the length.
const uint16_t kButtonBits[] = {kLeftButton, kMiddleButton, kRightButton, kFourthButton, kFifthButton};
}  // namespace

void SharingInput::Release(RDCConnection& c) {
    const auto inject = sharing::GetInjector();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A repeated call finds the id present and posts nothing. A press racing with this is
        // either recorded earlier and released below, or dropped.
        if (!closed_.insert(c.Id).second)
            return;
        for (const auto& key : c.PressedKeys)
            if (key.second) {
                // Narrowed to the low byte just as OnKey does, so the release names the key that
                // was pressed.
                const InputKeyEvent event{0, static_cast<uint8_t>(key.first & 0xFF)};
                injections_.Post([inject, event] { inject.key(event); });
            }
        c.PressedKeys.clear();
        for (uint8_t button = 0; button < 5; ++button)
            if (c.LastButtons & kButtonBits[button]) {
                const InputButtonEvent event{0, button};
                injections_.Post([inject, event] { inject.button(event); });
            }
        c.LastButtons = 0;
    }
    injections_.Drain();
}

void SharingInput::OnKey(RDCConnection& connection, const MessageHeader& header) {
    ORV_LOGGER(log);
    const auto inject = sharing::GetInjector();
    const uint8_t key = static_cast<uint8_t>(header.Key & 0xFF);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_.count(connection.Id))
            return;
        if (header.Flag) {
            // A repeated press of a held key is posted again and leaves the entry true.
            connection.PressedKeys[header.Key] = true;
            injections_.Post([inject, key] { inject.key({1, key}); });
        } else {
            auto found = connection.PressedKeys.find(header.Key);
            if (found == connection.PressedKeys.end() || !found->second) {
                // A release never reaches the desktop without its press.
                log.Debug("skip input %d", static_cast<int>(header.Key));
                return;
            }
            found->second = false;
            injections_.Post([inject, key] { inject.key({0, key}); });
        }
    }
    injections_.Drain();
}

void SharingInput::OnPointer(RDCConnection& connection, const MessageHeader& header) {
    const auto inject = sharing::GetInjector();
    const uint16_t mask = header.Buttons;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_.count(connection.Id))
            return;
        if (mask & kVerticalWheel) {
            const InputScrollEvent event{0, header.Y};
            injections_.Post([inject, event] { inject.scroll(event); });
        } else if (mask & kHorizontalWheel) {
            const InputScrollEvent event{header.X, 0};
            injections_.Post([inject, event] { inject.scroll(event); });
        } else if (header.X != -1 && header.Y != -1) {
            // Posted ahead of the button changes below, so a click lands at the new position.
            const InputMotionEvent event{header.X, header.Y};
            injections_.Post([inject, event] { inject.motion(event); });
        }
        // The viewer sent both clicks of a double click already; the marker adds nothing.
        if (!(mask & kDoubleClick)) {
            // With left held and a mask of left and right, only right differs and is pressed; a
            // following mask of 0 releases both.
            const uint16_t changed = static_cast<uint16_t>(mask ^ connection.LastButtons);
            for (uint8_t button = 0; button < 5; ++button)
                if (changed & kButtonBits[button]) {
                    const InputButtonEvent event{(mask & kButtonBits[button]) ? 1u : 0u, button};
                    injections_.Post([inject, event] { inject.button(event); });
                }
            connection.LastButtons = static_cast<uint16_t>(mask & ~(kVerticalWheel | kHorizontalWheel));
        }
    }
    injections_.Drain();
}

}  // namespace rdc
}  // namespace corvane
