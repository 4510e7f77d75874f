#pragma once

// The QUIC endpoint as the peer channels use it: the process-wide function table and the
// parameters every QUIC channel shares (application name and ALPN "ks2quic", low-latency
// profile, settings of the listening and the dialling side, datagram reception).

#include <cstdint>
#include <string>

#include "common/Core/Logging.h"
#include "protocols/quic/Quic.h"

namespace orvandel {
namespace Net {

// The version-2 function table, opened on first use and never closed; null when the endpoint
// cannot run on this machine.
const QUIC_API_TABLE* QuicApi();

// Registration name and the one ALPN of every QUIC channel.
extern const char kQuicAppName[];
// The ALPN as one buffer of its 7 bytes, no terminator.
const QUIC_BUFFER* QuicAlpn();

// Opens a registration named kQuicAppName with the low-latency profile.
QUIC_STATUS OpenQuicRegistration(QUIC_HANDLE** registration);
// The same, logging a failure on `log`.
bool OpenQuicRegistration(QUIC_HANDLE** registration, const Core::Logging::Logger& log);

// Listening side: no idle time-out, 1000 peer streams of each kind, pacing.
QUIC_SETTINGS QuicListenerSettings();
// Dialling side: no idle time-out, pacing, and the keep-alive interval when keepalive_ms > 0.
QUIC_SETTINGS QuicDialSettings(long keepalive_ms);

// Opens a configuration of the registration with the one ALPN and the settings, and loads the
// credential into it; logs the step that fails on `log`. *configuration holds the handle once
// it is open, also when the credential does not load, for the caller to close.
bool OpenQuicConfiguration(QUIC_HANDLE* registration, const QUIC_SETTINGS& settings,
                           const QUIC_CREDENTIAL_CONFIG& credential, QUIC_HANDLE** configuration,
                           const Core::Logging::Logger& log);

// Closes what an endpoint opened (either may be null): the configuration, then the
// registration, after shutting down every connection it still has when `end_connections`.
void CloseQuicRegistration(QUIC_HANDLE* configuration, QUIC_HANDLE* registration, bool end_connections);

// The port text as a number from `lowest` to 65535 (std::stoi's reading); logs it on `log` and
// returns false when it is none.
bool ParseQuicPort(const std::string& text, int lowest, uint16_t* port, const Core::Logging::Logger& log);

// Lets the peer send datagrams on the connection; set on every connection before it is used.
QUIC_STATUS EnableQuicDatagrams(QUIC_HANDLE* connection);

// The common name of the certificate the peer of a connected connection presented ("node "
// and its id for a node); empty when it presented none or the handshake is not done.
std::string QuicPeerCommonName(QUIC_HANDLE* connection);

}  // namespace Net
}  // namespace orvandel
