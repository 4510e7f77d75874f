#pragma once
// State of the QUIC endpoint as a whole, for the platform check and for tests.

#include <cstddef>

namespace ksquic {

// Handles (registrations, configurations, listeners, connections, streams) not yet freed.
size_t LiveHandleCount();
// Whether the engine thread runs; it ends by itself once no handle is left, and with the
// process.
bool EngineThreadRunning();
// Whether the engine can run on this machine (sockets, event polling, TLS library).
bool EngineAvailable();
// Whether the calling thread is the engine thread (inside an event handler): a call that
// waits for a later event of the endpoint would wait for ever there.
bool OnEngineThread();

}  // namespace ksquic
