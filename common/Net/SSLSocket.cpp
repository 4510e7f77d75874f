/*
 * Gives blocking reads and writes, with the descriptor's own timeouts, over a TLS session on a
 * non-blocking descriptor, and builds such sessions. The handshake runs first; then the SSL object
 * goes into a socket that owns it together with the descriptor. A transfer makes each library call
 * under the lock but waits in poll outside it, so a waiting reader does not hold up a writer. The
 * count of threads inside a transfer decides whether Close or the last thread leaving closes the
 * descriptor. A separate probe makes a short-lived session just to learn the serial and node id
 * from the peer's certificate.
 */
#include "common/Net/SSLSocket.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <sstream>

#include "common/Core/Logging.h"
#include "common/IO/TransportImpl.h"

namespace orvandel {
namespace Net {

namespace {

// The TLS library writes with write(2): a peer that vanished would end the process with
// SIGPIPE. The console ignores the signal at start-up; make sure of it for every other user.
void IgnoreSigPipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Only the default action is replaced; a handler the process has installed stays in place.
        struct sigaction current;
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    });
}

int TimeoutMs(int fd, int option) {
    timeval tv = {};
    socklen_t len = sizeof(tv);
    // A timeout of zero means none was set. It becomes -1, which poll takes as no limit, and so
    // does an option that cannot be read.
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0))
        return -1;
    long ms = tv.tv_sec * 1000L + tv.tv_usec / 1000;
    // 2 s and 500000 us give 2500. A timeout of 400 us would come out as 0, which tells poll not
    // to wait at all, so it is raised to 1.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 1 ? 1 : ms);
}

bool IsUnexpectedEof(int sslError) {
    if (sslError != SSL_ERROR_SSL)
        return false;
    // A peer that drops the connection without a TLS close notification shows up under this
    // reason. The error is only peeked at, so the caller has to ask before it clears the queue.
    unsigned long e = ERR_peek_last_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The socket BIO's write, with MSG_NOSIGNAL: a connection that the peer or the kernel has
// ended fails the write with EPIPE instead of ending the process with SIGPIPE.
int WriteNoSignal(BIO* bio, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    // BIO_sock_should_retry consults errno for a result of 0 as well as -1; a stale EAGAIN would
    // turn a plain 0 into a retry.
    errno = 0;
    const int n = static_cast<int>(::send(fd, data, static_cast<size_t>(len < 0 ? 0 : len), MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE, which the callers
    // wait on, instead of a failure.
    if (n <= 0 && BIO_sock_should_retry(n))
        BIO_set_retry_write(bio);
    return n;
}

int PutsNoSignal(BIO* bio, const char* text) {
    const size_t len = strlen(text);
    return WriteNoSignal(bio, text, len > INT_MAX ? INT_MAX : static_cast<int>(len));
}

// The library's socket BIO with the write above; made once, kept for the process.
const BIO_METHOD* SocketWithoutSigPipe() {
    // The initializer runs once, even with several threads arriving together. A failure is kept as
    // well: method then stays null and every AttachDescriptor returns false.
    static const BIO_METHOD* method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (!m)
            return static_cast<BIO_METHOD*>(nullptr);
        if (BIO_meth_set_write(m, WriteNoSignal) != 1 || BIO_meth_set_puts(m, PutsNoSignal) != 1 ||
            BIO_meth_set_read(m, BIO_meth_get_read(socket)) != 1 ||
            BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) != 1 ||
            BIO_meth_set_create(m, BIO_meth_get_create(socket)) != 1 ||
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) != 1) {
            BIO_meth_free(m);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return m;
    }();
    return method;
}

}  // namespace

bool AttachDescriptor(::SSL* ssl, SOCKET fd) {
    const BIO_METHOD* method = SocketWithoutSigPipe();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!ssl || !bio) {
        // BIO_free accepts null, so this covers a missing BIO and a missing SSL object alike.
        BIO_free(bio);
        return false;
    }
    // With BIO_NOCLOSE, SSL_free releases the BIO but leaves the descriptor open; whoever owns it
    // must close it.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // SSL_set_bio takes over one reference when both directions share a BIO, so it must not be
    // freed here as well.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

SSLSocket::SSLSocket(const std::string& name, ::SSL* ssl)
    : Socket(name), ssl_(ssl), fd_(ssl ? SSL_get_fd(ssl) : -1) {
    if (ssl_) {
        // An SSL_write that asked for a retry must be repeated with the same bytes; this mode lets
        // them lie at another address.
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Non-blocking, so that no library call can block while it holds lock_; the waiting is
        // left to Await.
        if (fd_ >= 0)
            Tools::SetSocketBlocking(fd_, false);
    }
}

SSLSocket::~SSLSocket() {
    Close();
    std::lock_guard<std::mutex> guard(lock_);
    // The SSL object outlives Close, because a transfer may still be between two tries and will
    // lock and look again. Only the destructor frees it.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

SOCKET SSLSocket::GetDescriptor() {
    std::lock_guard<std::mutex> guard(lock_);
    return ssl_ ? SSL_get_fd(ssl_) : 0;
}

bool SSLSocket::Enter() {
    std::lock_guard<std::mutex> guard(lock_);
    if (closing_)
        return false;
    ++inside_;
    return true;
}

void SSLSocket::Leave() {
    std::lock_guard<std::mutex> guard(lock_);
    // The last call out closes a descriptor that Close only shut down: its number could be
    // reused at once, and a thread still polling it would then wait on someone else's socket.
    if (--inside_ == 0 && closing_ && !fdClosed_ && fd_ >= 0) {
        fdClosed_ = true;
        ::close(fd_);
    }
}

bool SSLSocket::Await(int sslError, Direction direction) {
    // The library's answer picks the event and the direction picks the timeout: a read that needs
    // to send first polls for POLLOUT, yet under the receive timeout.
    pollfd p = {fd_, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    const int timeout = TimeoutMs(fd_, direction == Direction::kRead ? SO_RCVTIMEO : SO_SNDTIMEO);
    for (;;) {
        int rc = poll(&p, 1, timeout);
        // A hang-up also ends the poll, so the shutdown in Close wakes a waiting thread, and its
        // next pass in Transfer finds closing_ set.
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return true;  // let the library report the failure
    }
}

template <typename Call>
int SSLSocket::Transfer(Direction direction, int* err, Call call) {
    if (!ssl_) {
        *err = IO::kNoConnection;
        return -1;
    }
    if (!Enter()) {
        *err = IO::kShort;
        return -1;
    }
    const bool reading = direction == Direction::kRead;
    int result;
    for (;;) {
        int n, e;
        {
            // One SSL object must not be used by two threads at once, so reader and writer take
            // turns call by call. closing_ is checked on each pass because a Close may have come
            // during Await.
            std::lock_guard<std::mutex> guard(lock_);
            if (closing_) {
                *err = IO::kShort;
                result = -1;
                break;
            }
            // SSL_get_error also looks at this thread's error queue; an entry left by an earlier
            // call would make a mere wish to wait look like a failure.
            ERR_clear_error();
            n = call(ssl_);
            e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
            // For a read, an announced end and a bare cut both count as the peer's close, which
            // turns the result into 0 below.
            if (reading && (e == SSL_ERROR_ZERO_RETURN || IsUnexpectedEof(e)))
                e = IO::kClosedByPeer;
            ERR_clear_error();
        }
        if (n > 0) {
            if (reading)
                CountReceived(static_cast<size_t>(n));
            else
                CountSent(static_cast<size_t>(n));
            result = n;
            break;
        }
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && Await(e, direction))
            continue;
        // A write that waited out its deadline: the peer no longer reads, and the connection
        // cannot be used any more (part of a record may be out).
        const bool stalled = !reading && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE);
        *err = stalled ? IO::kTimedOut : e;
        // A read that ran out of time returns the library's result with the want code in err, and
        // the connection stays open.
        result = e == IO::kClosedByPeer ? 0 : n;
        if (stalled) {
            // Leaving first lets Close find the count at zero, if no other transfer runs, and
            // close the descriptor itself. The return below keeps the common Leave from lowering
            // the count twice.
            Leave();
            ORV_LOGGER(log);
            log.Warning("'%s': the peer took nothing within the send deadline; closed", GetName().c_str());
            Close();
            return result;
        }
        break;
    }
    Leave();
    return result;
}

int SSLSocket::Read(char* buf, size_t len, int* err) {
    if (len == 0)
        return 0;
    return Transfer(Direction::kRead, err, [buf, len](::SSL* ssl) {
        return SSL_read(ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    });
}

int SSLSocket::Write(const char* buf, size_t len, int* err) {
    return Transfer(Direction::kWrite, err, [buf, len](::SSL* ssl) {
        return SSL_write(ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    });
}

bool SSLSocket::IsConnected() {
    std::lock_guard<std::mutex> guard(lock_);
    // SSL_get_shutdown is non-zero once a close notification was sent or received, so a peer's
    // notification seen by a read makes this false before any Close.
    return ssl_ && !closing_ && SSL_get_shutdown(ssl_) == 0;
}

void SSLSocket::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    if (closing_ || !ssl_)
        return;
    closing_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // non-blocking: sends our notification, does not wait for the peer's
    ERR_clear_error();
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        // With a transfer inside, fdClosed_ stays false, which tells the last Leave that the
        // descriptor is still to be closed.
        if (inside_ == 0) {
            fdClosed_ = true;
            ::close(fd_);
        }
    }
}

namespace {

// The handshake on a non-blocking descriptor, waiting in poll up to the deadline.
bool BoundedHandshake(::SSL* ssl, SOCKET fd, bool server, int timeoutMs) {
    // Fixed once for all rounds: with 5000 ms allowed and 1200 spent, the next poll waits at most
    // 3800.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (rc == 1)
            return true;
        const int e = SSL_get_error(ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        // This has to come before the poll, which would take a negative timeout as no limit.
        if (left <= 0) {
            ORV_LOGGER(log);
            log.Warning("TLS handshake: no progress within %d ms", timeoutMs);
            return false;
        }
        pollfd p = {fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        // A poll that times out is no failure here: the handshake gets one more try, and the check
        // above then ends the loop.
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace

::SSL* CreateSSL(SOCKET fd, SSL_CTX* ctx, bool server, int timeoutMs) {
    ORV_LOGGER(log);
    IgnoreSigPipe();
    if (!ctx) {
        log.Error("No SSL Context provided");
        return nullptr;
    }
    ::SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        log.Error("Unable to create SSL object");
        return nullptr;
    }
    if (!AttachDescriptor(ssl, fd)) {
        log.Error("Unable to setup SSL connection");
        SSL_free(ssl);
        return nullptr;
    }
    ERR_clear_error();
    bool done;
    // Without a deadline the handshake is a single call, so any wish to wait counts as a failure;
    // a blocking descriptor is expected there.
    if (timeoutMs > 0) {
        Tools::SetSocketBlocking(fd, false);
        done = BoundedHandshake(ssl, fd, server, timeoutMs);
        Tools::SetSocketBlocking(fd, true);
    } else {
        done = server ? SSL_accept(ssl) == 1 : SSL_connect(ssl) == 1;
    }
    if (!done) {
        log.Error(server ? "Failed to perform SSL accept" : "Failed to perform SSL connect");
        ERR_clear_error();
        // Frees the session only; the descriptor is still open and stays the caller's.
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

IO::Transport::Ptr WrapSSLTransport(const std::string& name, ::SSL* ssl, bool server, int sendTimeoutMs) {
    const int fd = SSL_get_fd(ssl);
    if (fd >= 0 && sendTimeoutMs > 0) {
        // Reads wait for as long as the connection lives; a write waits at most the deadline.
        timeval none = {}, send = {sendTimeoutMs / 1000, (sendTimeoutMs % 1000) * 1000};
        // A zero receive timeout is what TimeoutMs turns into an unlimited poll. For sends, 2500
        // ms splits into 2 s and 500000 us.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send));
    }
    // From here on the socket owns ssl and the descriptor and ends both.
    std::shared_ptr<IO::Socket> socket = std::make_shared<SSLSocket>(name, ssl);
    IO::Transport::Ptr transport = IO::TransportImpl::Create(socket);
    transport->SetRole(server ? IO::Transport::kRoleAccepted : IO::Transport::kRoleConnecting);
    return transport;
}

IO::Transport::Ptr CreateSSLTransport(const std::string& name, SOCKET fd, orvandel::SSL::Context context,
                                      bool server, long* serial, int timeoutMs) {
    ORV_LOGGER(log);
    if (serial)
        *serial = 0;
    ::SSL* ssl = CreateSSL(fd, context.get(), server, timeoutMs);
    if (!ssl) {
        log.Error("Failed to create SSL object");
        return IO::Transport::Ptr();
    }
    if (serial) {
        // The certificate comes with a reference of its own, hence the X509_free; the serial
        // number belongs to the certificate and must be read before that.
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            if (const ASN1_INTEGER* number = X509_get0_serialNumber(peer)) {
                *serial = ASN1_INTEGER_get(number);
                log.Debug("Cert serial of '%s' is %ld", name.c_str(), *serial);
            }
            X509_free(peer);
        }
    }
    // The same limit that bounded the handshake now bounds the wait of each write.
    return WrapSSLTransport(name, ssl, server, timeoutMs);
}

}  // namespace Net

namespace SSL {

namespace {

std::string CommonName(X509* cert) {
    ORV_LOGGER(log);
    X509_NAME* subject = X509_get_subject_name(cert);
    if (!subject) {
        log.Error("Failed to get subject name of peer ceriticate.");
        return std::string();
    }
    // Starting from -1 searches from the first entry, so the first common name counts if there are
    // several.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    X509_NAME_ENTRY* entry = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
    if (!entry) {
        log.Error("Failed to get common name of peer ceriticate.");
        return std::string();
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (!data) {
        log.Error("Failed to get data of common name of peer ceriticate.");
        return std::string();
    }
    unsigned char* utf8 = nullptr;
    // The library allocates the text, which is why both paths below free it. The length is passed
    // on explicitly, so a zero byte inside does not cut the name short.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len <= 0) {
        log.Error("Failed to get string from data of common name of peer ceriticate.");
        OPENSSL_free(utf8);
        return std::string();
    }
    std::string cn(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return cn;
}

uint64_t NodeIdFromCommonName(const std::string& cn) {
    uint64_t id = 0;
    // Two forms are understood: "42" and "node 42" both give 42. Any other text with a space gives
    // 0, as does one where no number can be read.
    if (cn.find(' ') == std::string::npos) {
        std::istringstream in(cn);
        in >> id;
    } else if (cn.compare(0, 5, "node ") == 0) {
        std::istringstream in(cn);
        std::string word;
        in >> word >> id;
    }
    return id;
}

}  // namespace

bool ProbePeer(SOCKET fd, Context context, uint64_t& serial, uint64_t& node_id) {
    ORV_LOGGER(log);
    // Zero stands for not found in both outputs, so a certificate whose serial or node id really
    // is 0 also makes the probe return false.
    serial = 0;
    node_id = 0;
    ::SSL* ssl = Net::CreateSSL(fd, context.get(), false);
    if (!ssl) {
        log.Error("Failed to create SSL.");
        return false;
    }
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        if (const ASN1_INTEGER* number = X509_get0_serialNumber(peer))
            serial = static_cast<uint64_t>(ASN1_INTEGER_get(number));
        else
            log.Error("Failed to get serial number of peer ceriticate.");
        const std::string cn = CommonName(peer);
        if (!cn.empty()) {
            node_id = NodeIdFromCommonName(cn);
            if (node_id == 0)
                log.Error("Unable to parse CN: '%s'", cn.c_str());
        }
        X509_free(peer);
    } else {
        log.Error("Failed to get peer ceriticate.");
    }
    // Our close notification, then the peer's (or an error): the probe ends in order.
    while (SSL_shutdown(ssl) == 0) {
    }
    ERR_clear_error();
    // The descriptor was attached with BIO_NOCLOSE, so it is still open for the caller afterwards.
    SSL_free(ssl);
    return node_id != 0 && serial != 0;
}

}  // namespace SSL
}  // namespace orvandel
