/*
 * Wraps the QUIC library for the listening and the dialling side, so that both use the same
 * function table, application protocol and base settings. An endpoint opens a registration first,
 * then a configuration in it, and gives both back to CloseQuicRegistration. A missing function
 * table shows up as a failed registration, which is why the later steps can use the table
 * unchecked once a registration is open. The remaining helpers read a port, switch on datagrams
 * and ask for the peer's certificate name.
 */
#include "common/Net/QuicApi.h"

#include <climits>
#include <cstring>
#include <exception>
#include <vector>

namespace orvandel {
namespace Net {

// Listener and dialler must offer the same protocol name, so a changed text can no longer
// negotiate with peers that use the old one.
const char kQuicAppName[] = "ks2quic";

// The static's initialiser runs once, even when several threads arrive together. A failed open
// leaves the pointer null, and that result is kept too: later calls do not try again.
const QUIC_API_TABLE* QuicApi() {
    static const QUIC_API_TABLE* const table = [] {
        const void* api = nullptr;
        MsQuicOpenVersion(QUIC_API_VERSION_2, &api);
        return static_cast<const QUIC_API_TABLE*>(api);
    }();
    return table;
}

const QUIC_BUFFER* QuicAlpn() {
    // sizeof counts the terminating zero, so 8 - 1 gives the 7 bytes that are sent. The cast only
    // satisfies the buffer's non-const field type.
    static const QUIC_BUFFER alpn{sizeof(kQuicAppName) - 1,
                                  reinterpret_cast<uint8_t*>(const_cast<char*>(kQuicAppName))};
    return &alpn;
}

QUIC_STATUS OpenQuicRegistration(QUIC_HANDLE** registration) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api)
        return QUIC_STATUS_NOT_SUPPORTED;
    const QUIC_REGISTRATION_CONFIG config{kQuicAppName, QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    return api->RegistrationOpen(&config, registration);
}

bool OpenQuicRegistration(QUIC_HANDLE** registration, const Core::Logging::Logger& log) {
    const QUIC_STATUS status = OpenQuicRegistration(registration);
    if (QUIC_FAILED(status)) {
        log.Error("RegistrationOpen failed: 0x%x", status);
        return false;
    }
    return true;
}

namespace {

// The library reads a setting only when its IsSet bit is on, so the zeroed structure leaves
// everything else at the default. An idle time-out of 0 means none, but it needs its bit;
// otherwise the default time-out would apply.
QUIC_SETTINGS CommonSettings() {
    QUIC_SETTINGS settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.IdleTimeoutMs = 0;
    settings.IsSet.IdleTimeoutMs = 1;
    settings.PacingEnabled = 1;
    settings.IsSet.PacingEnabled = 1;
    return settings;
}

}  // namespace

QUIC_SETTINGS QuicListenerSettings() {
    QUIC_SETTINGS settings = CommonSettings();
    // The library allows a peer no streams by default, so without these counts no stream of a
    // dialler would ever be announced to the listener.
    settings.PeerBidiStreamCount = 1000;
    settings.IsSet.PeerBidiStreamCount = 1;
    settings.PeerUnidiStreamCount = 1000;
    settings.IsSet.PeerUnidiStreamCount = 1;
    return settings;
}

QUIC_SETTINGS QuicDialSettings(long keepalive_ms) {
    QUIC_SETTINGS settings = CommonSettings();
    if (keepalive_ms > 0) {
        // The field has 32 bits, so a larger interval is capped instead of wrapping: 5000000000
        // becomes 4294967295. Zero or a negative value leaves the bit off, and no keep-alive is
        // requested.
        settings.KeepAliveIntervalMs = keepalive_ms > long(UINT32_MAX) ? UINT32_MAX : uint32_t(keepalive_ms);
        settings.IsSet.KeepAliveIntervalMs = 1;
    }
    return settings;
}

bool OpenQuicConfiguration(QUIC_HANDLE* registration, const QUIC_SETTINGS& settings,
                           const QUIC_CREDENTIAL_CONFIG& credential, QUIC_HANDLE** configuration,
                           const Core::Logging::Logger& log) {
    const QUIC_API_TABLE* api = QuicApi();
    QUIC_STATUS status = api->ConfigurationOpen(registration, QuicAlpn(), 1, &settings, sizeof(settings),
                                                nullptr, configuration);
    if (QUIC_FAILED(status)) {
        log.Error("ConfigurationOpen failed, 0x%x!", status);
        return false;
    }
    status = api->ConfigurationLoadCredential(*configuration, &credential);
    if (QUIC_FAILED(status)) {
        log.Error("ConfigurationLoadCredential failed, 0x%x!", status);
        return false;
    }
    return true;
}

// The order matters: the configuration belongs to the registration and goes first.
// RegistrationClose waits for the connections still in the registration, so without
// end_connections it depends on their owners closing them.
void CloseQuicRegistration(QUIC_HANDLE* configuration, QUIC_HANDLE* registration, bool end_connections) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api)
        return;
    if (configuration)
        api->ConfigurationClose(configuration);
    if (registration) {
        if (end_connections)
            api->RegistrationShutdown(registration, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        api->RegistrationClose(registration);
    }
}

// std::stoi skips leading blanks and stops at the first character that is no digit, so "443x"
// gives 443. "70000" fails the range test, while "x" or an empty text throws; both end at the same
// log line, and *port is left untouched.
bool ParseQuicPort(const std::string& text, int lowest, uint16_t* port, const Core::Logging::Logger& log) {
    try {
        const int value = std::stoi(text);
        if (value >= lowest && value <= 65535) {
            *port = uint16_t(value);
            return true;
        }
    } catch (const std::exception&) {
    }
    log.Error("Port '%s' is not a number", text.c_str());
    return false;
}

QUIC_STATUS EnableQuicDatagrams(QUIC_HANDLE* connection) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api)
        return QUIC_STATUS_NOT_SUPPORTED;
    const BOOLEAN on = 1;
    return api->SetParam(connection, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof(on), &on);
}

// The length goes in as the buffer's size and comes back as the name's. If 256 bytes are too few,
// the first call reports the size needed, for example 300, and the second runs with a buffer of
// that size.
std::string QuicPeerCommonName(QUIC_HANDLE* connection) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api || !connection)
        return std::string();
    std::vector<char> name(256);
    uint32_t length = uint32_t(name.size());
    QUIC_STATUS status =
        api->GetParam(connection, QUIC_PARAM_CONN_PEER_CERTIFICATE_COMMON_NAME, &length, name.data());
    if (status == QUIC_STATUS_BUFFER_TOO_SMALL) {
        name.resize(length);
        status =
            api->GetParam(connection, QUIC_PARAM_CONN_PEER_CERTIFICATE_COMMON_NAME, &length, name.data());
    }
    if (QUIC_FAILED(status))
        return std::string();
    return std::string(name.data(), length);
}

}  // namespace Net
}  // namespace orvandel
