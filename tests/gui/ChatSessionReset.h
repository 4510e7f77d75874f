#pragma once

namespace kstest {

// Forgets what the process-wide chat session kept from its last login, as in a fresh process
// (its own file: the session's internals do not build beside Qt's keywords).
void ForgetChatSession();

}  // namespace kstest
