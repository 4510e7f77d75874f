/*
 * Forwards to ForgetSession, so callers need not include the chat fixture.
 */
#include "tests/gui/ChatSessionReset.h"

#include "tests/chat/ChatFixture.h"

namespace kstest {

void ForgetChatSession() {
    ForgetSession();
}

}  // namespace kstest
