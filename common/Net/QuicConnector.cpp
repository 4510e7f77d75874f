/*
 * Dials a list of endpoints one after another on a worker thread and reports the outcome once to a
 * callback. Connect opens the registration and configuration and starts the run; Worker takes
 * endpoints from the queue until DoConnect returns a connection, then opens a stream on it.
 * DoConnect waits on a semaphore in the current attempt, which the endpoint's callback posts
 * through Signal and Terminate posts directly. The attempt, the handles and the local address are
 * shared under one mutex.
 */
#include "common/Net/QuicConnector.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/make_shared.hpp>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Net/QuicApi.h"
#include "common/Net/StartThread.h"

namespace orvandel {
namespace Net {

namespace {

// The local address of a connection: family from the ip text (IPv4, else IPv6), port read as a
// decimal number (no digits: 0). False when the ip text is neither.
bool LocalAddress(const std::string& ip, const std::string& port, QUIC_ADDR* address) {
    // The address is zeroed first because inet_pton fills only the address bytes, and the other
    // fields, such as the IPv6 scope, must not hold stack contents.
    std::memset(address, 0, sizeof(*address));
    const uint16_t number = htons(uint16_t(std::strtoul(port.c_str(), nullptr, 10)));
    if (inet_pton(AF_INET, ip.c_str(), &address->Ipv4.sin_addr) == 1) {
        address->Ipv4.sin_family = AF_INET;
        address->Ipv4.sin_port = number;
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &address->Ipv6.sin6_addr) == 1) {
        address->Ipv6.sin6_family = AF_INET6;
        address->Ipv6.sin6_port = number;
        return true;
    }
    return false;
}

}  // namespace

boost::shared_ptr<QuicConnector> QuicConnector::Create() {
    return boost::make_shared<QuicConnectorImpl>();
}

// The connections are opened with a bare pointer to this object as their context, so the run and
// the handles have to be finished before the members go.
QuicConnectorImpl::~QuicConnectorImpl() {
    Terminate();
}

// The texts are only stored here and not checked. DoConnect copies them for each attempt, so a
// change during a run applies from the next endpoint on.
bool QuicConnectorImpl::SetLocalAddress(const std::string& ip, const std::string& port) {
    std::lock_guard<std::mutex> guard(lock_);
    localIp_ = ip;
    localPort_ = port;
    return true;
}

bool QuicConnectorImpl::Connect(const std::string& host, const std::string& port, OnConnect on_connect,
                                long keepalive_ms, long timeout_ms) {
    Endpoints endpoints;
    endpoints.emplace(host, port);
    return Connect(std::move(endpoints), std::move(on_connect), keepalive_ms, timeout_ms);
}

// Returns once the run is started; true says nothing about a connection, whose outcome comes
// through on_connect. When it returns false, on_connect is not called. The object must be owned by
// a boost::shared_ptr, as Create makes it, because the run takes shared_from_this().
bool QuicConnectorImpl::Connect(Endpoints endpoints, OnConnect on_connect, long keepalive_ms,
                                long timeout_ms) {
    ORV_LOGGER(log);
    if (endpoints.empty()) {
        log.Error("Bad arguments: no endpoints");
        return false;
    }
    if (!on_connect) {
        log.Error("Bad arguments: no callback");
        return false;
    }
    // An earlier run leaves its registration and configuration open even after its callback has
    // returned, so a second Connect counts as busy and tears them down first.
    bool busy;
    {
        std::lock_guard<std::mutex> guard(lock_);
        busy = registration_ || configuration_;
    }
    busy = busy || workers_.Count() > 0;
    if (busy)
        Terminate();
    {
        // Cleared after Terminate, not before: with no attempt waiting, Terminate sets this flag,
        // and it would then abort the first attempt of the new run.
        std::lock_guard<std::mutex> guard(lock_);
        terminatePending_ = false;
    }

    QUIC_HANDLE* registration = nullptr;
    if (!OpenQuicRegistration(&registration, log))
        return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        registration_ = registration;
    }
    QUIC_CREDENTIAL_CONFIG credential;
    std::memset(&credential, 0, sizeof(credential));
    credential.Type = QUIC_CREDENTIAL_TYPE_NONE;
    credential.Flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    QUIC_HANDLE* configuration = nullptr;
    const bool configured =
        OpenQuicConfiguration(registration, QuicDialSettings(keepalive_ms), credential, &configuration, log);
    {
        // Stored even when the credential failed to load, so that Terminate closes the handle.
        std::lock_guard<std::mutex> guard(lock_);
        configuration_ = configuration;
    }
    if (!configured)
        return false;

    // The run keeps the connector alive until its callback has returned.
    StartThread(workers_, shared_from_this(),
                [endpoints = std::move(endpoints), on_connect = std::move(on_connect), timeout_ms](
                    QuicConnectorImpl& self) mutable { self.Worker(endpoints, on_connect, timeout_ms); });
    return true;
}

void QuicConnectorImpl::Terminate() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An attempt in progress is marked and woken, so that DoConnect stops waiting before its
        // time-out. Between attempts there is nothing to wake, so the flag is left for the next
        // DoConnect to find.
        if (attempt_) {
            attempt_->state.store(kTerminated);
            attempt_->signal.Post();
        } else {
            terminatePending_ = true;
        }
    }
    // Called from the run itself (its callback, or the connector's end there), that one is
    // left: it is joined by the next Terminate, or by the set once it has ended.
    workers_.Join();
    // The handles are taken only after the join, because a run still at work uses both. The join
    // itself must happen unlocked, since the run needs the mutex to finish its attempt.
    QUIC_HANDLE* configuration = nullptr;
    QUIC_HANDLE* registration = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::swap(configuration, configuration_);
        std::swap(registration, registration_);
    }
    // Connections handed to a callback belong to their new owner, so they are not shut down here.
    CloseQuicRegistration(configuration, registration, false);
}

// Calls on_connect exactly once in each run. If no endpoint answered, both handles are null and
// the text names the last one tried. A callback that returns true owns both handles, whose events
// still go to this class's handlers until it installs its own.
void QuicConnectorImpl::Worker(Endpoints& endpoints, const OnConnect& on_connect, long timeout_ms) {
    ORV_LOGGER(log);
    const QUIC_API_TABLE* api = QuicApi();
    std::string endpoint = "[0.0.0.0]:0";
    QUIC_HANDLE* connection = nullptr;
    QUIC_HANDLE* stream = nullptr;
    while (!endpoints.empty()) {
        const std::string host = endpoints.front().first;
        const std::string port = endpoints.front().second;
        endpoints.pop();
        Core::SetThreadName(("c:[" + host + "]:" + port).c_str());
        endpoint = "[" + host + "]:" + port;
        // The time-out counts for each endpoint separately: three silent endpoints with 5000 ms
        // each can keep the run busy for about 15 seconds.
        connection = DoConnect(host, port, timeout_ms);
        if (connection)
            break;
        if (!endpoints.empty())
            log.Info("Going to retry another ep...");
    }
    if (connection) {
        log.Info("Connected to '%s'.", endpoint.c_str());
        // The stream is opened only on the first connection that succeeds. If this step fails, the
        // remaining endpoints are not tried, and the callback gets two null handles.
        QUIC_STATUS status = api->StreamOpen(connection, QUIC_STREAM_OPEN_FLAG_NONE,
                                             &QuicConnectorImpl::StreamCallback, nullptr, &stream);
        if (QUIC_FAILED(status)) {
            log.Error("StreamOpen failed, 0x%x!", status);
            stream = nullptr;
        } else if (QUIC_FAILED(status = api->StreamStart(stream, QUIC_STREAM_START_FLAG_IMMEDIATE))) {
            log.Error("StreamStart failed, 0x%x!", status);
            api->StreamClose(stream);
            stream = nullptr;
        }
        if (!stream) {
            api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
            api->ConnectionClose(connection);
            connection = nullptr;
        }
    }
    // Stays false when the callback throws, so an exception leads to the same clean-up as a
    // refusal and does not end the thread.
    bool taken = false;
    try {
        taken = on_connect(connection, stream, endpoint);
    } catch (const std::exception& e) {
        log.Error("Connect callback failed: %s", e.what());
    }
    if (!taken) {
        // Nobody else holds these handles: close them here, so that no event of theirs comes
        // to this connector once its run is over.
        if (stream) {
            api->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE,
                                0);
            api->StreamClose(stream);
        }
        if (connection) {
            api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
            api->ConnectionClose(connection);
        }
    }
    // Frees the state OpenSSL keeps for this thread, which is about to end.
    OPENSSL_thread_stop();
}

// Makes one attempt and returns a connected handle, which the caller must then close or hand over,
// or null after closing it here. It blocks the worker until the handshake ends, the time-out
// passes or Terminate wakes it.
QUIC_HANDLE* QuicConnectorImpl::DoConnect(const std::string& host, const std::string& port, long timeout_ms) {
    ORV_LOGGER(log);
    const QUIC_API_TABLE* api = QuicApi();
    QUIC_HANDLE* registration;
    QUIC_HANDLE* configuration;
    std::string localIp, localPort;
    {
        // Copied under the lock so that none of the endpoint calls below runs while it is held;
        // their callbacks lock the same mutex in Signal.
        std::lock_guard<std::mutex> guard(lock_);
        registration = registration_;
        configuration = configuration_;
        localIp = localIp_;
        localPort = localPort_;
    }
    QUIC_HANDLE* connection = nullptr;
    QUIC_STATUS status =
        api->ConnectionOpen(registration, &QuicConnectorImpl::ConnectionCallback, this, &connection);
    if (QUIC_FAILED(status)) {
        log.Error("ConnectionOpen failed, 0x%x!", status);
        return nullptr;
    }
    // The local address has to be set before ConnectionStart. With both texts empty the parameter
    // is left alone and the system chooses address and port.
    QUIC_ADDR local;
    if ((!localIp.empty() || !localPort.empty()) && LocalAddress(localIp, localPort, &local))
        api->SetParam(connection, QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof(local), &local);
    EnableQuicDatagrams(connection);

    // Each attempt has its own state and semaphore, so a late post for an earlier endpoint cannot
    // wake the wait for this one.
    auto attempt = std::make_shared<Attempt>();
    attempt->connection = connection;
    {
        // The attempt is published before ConnectionStart, as Signal drops events for which it
        // finds no attempt. If Terminate came while none was published, its flag is used up here:
        // the semaphore is posted in advance and the wait below returns at once.
        std::lock_guard<std::mutex> guard(lock_);
        if (terminatePending_) {
            terminatePending_ = false;
            attempt->state.store(kTerminated);
            attempt->signal.Post();
        }
        attempt_ = attempt;
    }

    bool connected = false;
    uint16_t number = 0;
    // The tests run in order: start refused, no post within the time-out, then a post whose state
    // is not connected. The last covers both Terminate and a shutdown by the peer or the
    // transport. An unusable port skips them all, its error already logged.
    if (ParseQuicPort(port, 1, &number, log)) {
        if (QUIC_FAILED(status = api->ConnectionStart(connection, configuration, QUIC_ADDRESS_FAMILY_UNSPEC,
                                                      host.c_str(), number)))
            log.Error("ConnectionStart failed, 0x%x!", status);
        else if (!attempt->signal.TimedWait(timeout_ms))
            log.Error("ConnectionStart timed out");
        else if (attempt->state.load() != kConnected)
            log.Error("ConnectionStart aborted");
        else
            connected = true;
    }
    {
        // Withdrawing the attempt before the close makes Signal ignore whatever events the closing
        // connection still raises. The local shared_ptr keeps the object valid until this function
        // returns.
        std::lock_guard<std::mutex> guard(lock_);
        if (attempt_ == attempt)
            attempt_.reset();
    }
    if (connected)
        return connection;
    // Also when the connection is shutting down already: its handler never closes it.
    api->ConnectionClose(connection);
    return nullptr;
}

// Runs on the endpoint's thread. Comparing the handle keeps an event of an earlier connection from
// changing the state of the present attempt.
void QuicConnectorImpl::Signal(QUIC_HANDLE* connection, uint32_t state) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!attempt_ || attempt_->connection != connection)
        return;  // an attempt that is over
    // A failed exchange reloads current, and the loop tests the move again. Terminated is never
    // overwritten, because neither condition accepts it as a start. If connected is followed by
    // shutting down before the worker has read the state, both post, and the worker sees the later
    // state and treats the attempt as aborted.
    uint32_t current = attempt_->state.load();
    // Connected only from starting; shutting down from starting or connected.
    while ((state == kConnected && current == kStarting) ||
           (state == kShuttingDown && (current == kStarting || current == kConnected))) {
        if (attempt_->state.compare_exchange_weak(current, state)) {
            attempt_->signal.Post();
            return;
        }
    }
}

// Only passes state changes on to the waiting worker and closes nothing, so the handle stays valid
// for DoConnect.
QUIC_STATUS QuicConnectorImpl::ConnectionCallback(QUIC_HANDLE* connection, void* context,
                                                  QUIC_CONNECTION_EVENT* event) {
    auto* self = static_cast<QuicConnectorImpl*>(context);
    switch (event->Type) {
        case QUIC_CONNECTION_EVENT_CONNECTED:
            self->Signal(connection, kConnected);
            break;
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
            self->Signal(connection, kShuttingDown);
            break;
        default:
            // SHUTDOWN_COMPLETE included: the run closes every connection it does not hand over.
            break;
    }
    return QUIC_STATUS_SUCCESS;
}

// Covers the stream from its opening until the callback's own handler replaces it. The context is
// null because no connector state is needed: when the peer stops receiving, the stream is aborted
// in return.
QUIC_STATUS QuicConnectorImpl::StreamCallback(QUIC_HANDLE* stream, void*, QUIC_STREAM_EVENT* event) {
    const QUIC_API_TABLE* api = QuicApi();
    if (api && event->Type == QUIC_STREAM_EVENT_PEER_SEND_ABORTED)
        api->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 0);
    // The run closes the stream when it does not hand it over.
    return QUIC_STATUS_SUCCESS;
}

}  // namespace Net
}  // namespace orvandel
