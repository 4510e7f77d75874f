/*
 * Accepts QUIC connections and passes each stream a peer opens to the callback given at launch.
 * Launch builds a chain of handles, registration, configuration, then listener, and Terminate
 * takes it down. The endpoint enters through two static callbacks, which get the acceptor back
 * from the raw context pointer: the listener's prepares a new connection, and the connection's
 * offers its streams. The threads share the handles and the callback under one mutex, which is
 * released before any call into the endpoint.
 */
#include "common/Net/QuicAcceptor.h"

#include <arpa/inet.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <cstring>
#include <exception>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/Core/Logging.h"
#include "common/Net/QuicApi.h"

namespace orvandel {
namespace Net {

namespace {

// The context's certificate and key as the DER bytes of a password-less PKCS#12 bundle
// (library defaults, no friendly name, no further certificates); empty when it cannot be made.
std::vector<uint8_t> Pkcs12Of(const orvandel::SSL::Context& context) {
    // The get0 calls lend the certificate and key, which stay the context's and must not be freed
    // here. Only the PKCS12 object and the encoded buffer belong to this function.
    std::vector<uint8_t> der;
    if (!context)
        return der;
    X509* cert = SSL_CTX_get0_certificate(context.get());
    EVP_PKEY* key = SSL_CTX_get0_privatekey(context.get());
    if (!cert || !key)
        return der;
    PKCS12* p12 = PKCS12_create(nullptr, nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
    if (!p12)
        return der;
    // With a null output pointer i2d_PKCS12 allocates the buffer itself, so it is copied into the
    // vector and then released with OPENSSL_free.
    unsigned char* out = nullptr;
    const int n = i2d_PKCS12(p12, &out);
    if (n > 0)
        der.assign(out, out + n);
    OPENSSL_free(out);
    PKCS12_free(p12);
    return der;
}

}  // namespace

boost::shared_ptr<QuicAcceptor> QuicAcceptor::Create() {
    return boost::make_shared<QuicAcceptorImpl>();
}

// The listener and its connections carry a bare pointer to this object, so they have to be ended
// before the members are destroyed.
QuicAcceptorImpl::~QuicAcceptorImpl() {
    Terminate();
}

bool QuicAcceptorImpl::Launch(orvandel::SSL::Context context, OnAccept on_accept, const std::string& port,
                              const std::string& /*host*/) {
    ORV_LOGGER(log);
    bool launched;
    {
        // Only the test is made under the lock: Terminate locks the same non-recursive mutex and
        // would deadlock if called inside this block.
        std::lock_guard<std::mutex> guard(lock_);
        launched = listener_ != nullptr;
    }
    if (launched)
        Terminate();

    const QUIC_API_TABLE* api = QuicApi();
    QUIC_HANDLE* registration = nullptr;
    if (!OpenQuicRegistration(&registration, log))
        return false;
    {
        // Each handle is stored as soon as it is open, so that Terminate finds it even when a
        // later step returns false.
        std::lock_guard<std::mutex> guard(lock_);
        registration_ = registration;
    }

    // The lowest value 0 is allowed here and lets the system choose a free port; the dialling side
    // asks for at least 1.
    uint16_t number = 0;
    if (!ParseQuicPort(port, 0, &number, log))
        return false;
    QUIC_ADDR address;
    std::memset(&address, 0, sizeof(address));  // family unspecified: every IPv6 and IPv4 address
    // The port goes through the IPv4 view although the family is unspecified, because both address
    // layouts keep the port at the same offset. It must be in network order: 4433 (0x1151) is
    // stored as the bytes 11 51.
    address.Ipv4.sin_port = htons(number);

    // The credential points to pkcs12, which points into this vector, so both must live until
    // OpenQuicConfiguration has returned.
    const std::vector<uint8_t> bundle = Pkcs12Of(context);
    QUIC_CERTIFICATE_PKCS12 pkcs12{bundle.data(), uint32_t(bundle.size()), nullptr};
    QUIC_CREDENTIAL_CONFIG credential;
    std::memset(&credential, 0, sizeof(credential));
    credential.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12;
    credential.Flags = QUIC_CREDENTIAL_FLAG_NONE;
    credential.CertificatePkcs12 = &pkcs12;
    QUIC_HANDLE* configuration = nullptr;
    const bool configured =
        OpenQuicConfiguration(registration, QuicListenerSettings(), credential, &configuration, log);
    {
        // Stored before the result is tested, because the handle can be open although its
        // credential did not load.
        std::lock_guard<std::mutex> guard(lock_);
        configuration_ = configuration;
    }
    if (!configured)
        return false;

    QUIC_HANDLE* listener = nullptr;
    QUIC_STATUS status =
        api->ListenerOpen(registration, &QuicAcceptorImpl::ListenerCallback, this, &listener);
    if (QUIC_FAILED(status)) {
        log.Error("ListenerOpen failed, 0x%x!", status);
        return false;
    }
    {
        // The callback must be in place before ListenerStart, since a peer may connect and open a
        // stream as soon as the listener runs.
        std::lock_guard<std::mutex> guard(lock_);
        listener_ = listener;
        on_accept_ = std::move(on_accept);
    }

    status = api->ListenerStart(listener, QuicAlpn(), 1, &address);
    if (QUIC_FAILED(status)) {
        log.Error("ListenerStart failed, 0x%x!", status);
        return false;
    }
    return true;
}

// Swapping the handles out under the lock gives each to one caller only, so a second call finds
// nulls and closes nothing. The closing runs unlocked because endpoint callbacks take the same
// lock. The listener goes first, so that no new connection asks for the configuration while it is
// being closed.
void QuicAcceptorImpl::Terminate() {
    ORV_LOGGER(log);
    log.Debug("Terminating...");
    QUIC_HANDLE* listener = nullptr;
    QUIC_HANDLE* configuration = nullptr;
    QUIC_HANDLE* registration = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::swap(listener, listener_);
        std::swap(configuration, configuration_);
        std::swap(registration, registration_);
    }
    const QUIC_API_TABLE* api = QuicApi();
    if (api && listener)
        api->ListenerClose(listener);
    // Every connection accepted here ends with the acceptor, taken by a socket or not.
    CloseQuicRegistration(configuration, registration, true);
    log.Debug("Terminated.");
}

QUIC_STATUS QuicAcceptorImpl::ListenerCallback(QUIC_HANDLE*, void* context, QUIC_LISTENER_EVENT* event) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api || event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION)
        return QUIC_STATUS_NOT_SUPPORTED;
    auto* self = static_cast<QuicAcceptorImpl*>(context);
    QUIC_HANDLE* connection = event->NEW_CONNECTION.Connection;
    QUIC_HANDLE* configuration;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        configuration = self->configuration_;
    }
    // A new connection has no handler yet; it must get one before this function returns, or its
    // events would reach nobody.
    api->SetCallbackHandler(connection, reinterpret_cast<void*>(&QuicAcceptorImpl::ConnectionCallback), self);
    api->ConnectionSetConfiguration(connection, configuration);
    // The returned status also decides the connection's fate: a failure to enable datagrams
    // refuses it.
    return EnableQuicDatagrams(connection);
}

QUIC_STATUS QuicAcceptorImpl::ConnectionCallback(QUIC_HANDLE* connection, void* context,
                                                 QUIC_CONNECTION_EVENT* event) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api)
        return QUIC_STATUS_SUCCESS;
    auto* self = static_cast<QuicAcceptorImpl*>(context);
    switch (event->Type) {
        case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
            QUIC_HANDLE* stream = event->PEER_STREAM_STARTED.Stream;
            // The callback is copied so that it runs without the lock and may take its time
            // without holding up Terminate's swap or other connections.
            OnAccept on_accept;
            {
                std::lock_guard<std::mutex> guard(self->lock_);
                on_accept = self->on_accept_;
            }
            bool taken = false;
            // An exception must not travel up into the C library that called this function. It
            // leaves taken false, just as an empty callback does, so the stream counts as refused.
            try {
                taken = on_accept && on_accept(connection, stream, "...");
            } catch (const std::exception& e) {
                ORV_LOGGER(log);
                log.Error("Accept callback failed: %s", e.what());
            }
            if (!taken) {
                api->StreamShutdown(stream,
                                    QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 0);
                api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
            }
            break;
        }
        case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
            // When the flag is set, ConnectionClose has already been called and this event comes
            // from within it; closing again would release the handle twice.
            if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress)
                api->ConnectionClose(connection);
            break;
        default:
            break;
    }
    return QUIC_STATUS_SUCCESS;
}

}  // namespace Net
}  // namespace orvandel
