/*
 * Runs a QUIC endpoint on one background thread that owns the UDP sockets and the connections'
 * timers and output. Other threads hand it work through Call, which queues a job, wakes the thread
 * and blocks until the job has a result. Each loop pass runs queued jobs, serves expired timers
 * and connections with data to write, then sleeps until a socket, a wake or the next timer.
 * Incoming datagrams go to connections by connection id, or to the binding's listener. mu_ guards
 * the job queue, handle count and run state; connections, bindings and deferred work take no lock
 * and belong to the engine thread.
 */
#include "protocols/quic/Engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// The count keeps the engine thread alive: Run reads it once per loop pass and does not stop for
// lack of work while it is above zero.
QUIC_HANDLE::QUIC_HANDLE(ksquic::Kind k) : kind(k) {
    ksquic::Engine::Get().HandleCreated();
}

// Takes the engine's mutex, which is not recursive, so the last Release of a handle must not
// happen while mu_ is held.
QUIC_HANDLE::~QUIC_HANDLE() {
    ksquic::Engine::Get().HandleFreed();
}

void QUIC_HANDLE::Release() {
    if (--refs == 0)
        delete this;
}

namespace ksquic {

namespace {
constexpr int kBatch = 64;              // datagrams per recvmmsg call
constexpr int kSocketBuffer = 8 << 20;  // wanted socket buffer sizes; the kernel may cap them
thread_local bool tOnEngine = false;
}  // namespace

// The address comes from getsockname, so a bind to port 0 gives the port the kernel picked.
uint16_t Binding::Port() const {
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

namespace {

// Ends the engine's thread with the process (see Engine::End). Made right after the engine, so
// destroyed before the process's list of threads whose owner ended on them, which the engine's
// thread set made first.
class EndAtExit {
public:
    explicit EndAtExit(Engine& engine) : engine_(engine) {}
    EndAtExit(const EndAtExit&) = delete;
    EndAtExit& operator=(const EndAtExit&) = delete;
    ~EndAtExit() { engine_.End(); }

private:
    Engine& engine_;
};

}  // namespace

Engine& Engine::Get() {
    // Never destroyed: handles may be released by static destructors of other libraries.
    static Engine* engine = new Engine;
    static EndAtExit end(*engine);
    return *engine;
}

Engine::Engine() = default;

bool Engine::OnEngineThread() const {
    return tOnEngine;
}

// Nanoseconds on a clock that does not jump with wall time. Expiry times are compared with it
// directly, so they must use the same clock and unit.
uint64_t Engine::Now() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void Engine::HandleCreated() {
    std::lock_guard<std::mutex> lk(mu_);
    ++handles_;
}

void Engine::HandleFreed() {
    std::lock_guard<std::mutex> lk(mu_);
    --handles_;
}

size_t Engine::LiveHandles() {
    std::lock_guard<std::mutex> lk(mu_);
    return handles_;
}

bool Engine::ThreadRunning() {
    std::lock_guard<std::mutex> lk(mu_);
    return running_;
}

bool Engine::Usable() {
    std::lock_guard<std::mutex> lk(mu_);
    return UsableLocked();
}

// Needs mu_ held. A negative usable_ means not yet probed; the probe opens real descriptors,
// closes them again, and its answer, either way, is kept for later calls.
bool Engine::UsableLocked() {
    if (usable_ < 0) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bool tls = gnutls_check_version("3.7.0") != nullptr;
        bool quic = ngtcp2_version(0) != nullptr;
        usable_ = (ep >= 0 && ev >= 0 && udp >= 0 && tls && quic) ? 1 : 0;
        for (int fd : {ep, ev, udp})
            if (fd >= 0)
                close(fd);
    }
    return usable_ == 1;
}

// Needs mu_ held, and Call keeps holding it until its job is queued. The new thread blocks on that
// mutex first, so it cannot find an empty queue and stop before the job that started it arrives.
void Engine::StartThreadLocked() {
    ORV_LOGGER(log);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake descriptor
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
    running_ = true;
    wakePending_ = false;
    threads_.Start([this] { Run(); });
    log.Debug("QUIC engine started");
}

QUIC_STATUS Engine::Call(const std::function<QUIC_STATUS()>& fn, bool start) {
    // On the engine thread the job runs at once: queueing it and waiting would block the only
    // thread able to run it.
    if (tOnEngine)
        return fn();
    std::unique_lock<std::mutex> lk(mu_);
    if (!running_) {
        if (!start || ended_)
            return QUIC_STATUS_INVALID_STATE;
        if (!UsableLocked())
            return QUIC_STATUS_NOT_SUPPORTED;
        StartThreadLocked();
    }
    QUIC_STATUS result = QUIC_STATUS_INTERNAL_ERROR;
    bool done = false;
    // Capturing the caller's locals by reference works because the caller stays blocked until done
    // is set. fn itself runs without mu_, so it may create or free handles.
    queue_.push_back([&] {
        QUIC_STATUS r = fn();
        std::lock_guard<std::mutex> g(mu_);
        result = r;
        done = true;
        // Several callers may share cv_, each waiting for its own done flag, so all are woken and
        // the others go back to waiting.
        cv_.notify_all();
    });
    WakeLocked();
    cv_.wait(lk, [&] { return done; });
    return result;
}

// After ended_ is set no Call can start the thread again. The join happens outside the lock
// because Run needs mu_ to reach its exit.
void Engine::End() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        ended_ = true;
        if (running_)
            WakeLocked();
    }
    threads_.Join();
}

void Engine::WakeLocked() {
    // One pending write is enough for many jobs. A wake skipped just before Run resets the flag is
    // not lost, since the loop goes through ProcessQueue before it sleeps again.
    if (wakePending_)
        return;
    wakePending_ = true;
    uint64_t one = 1;
    if (write(wakefd_, &one, sizeof one) < 0) {
    }
}

// For the engine thread only, as there is no lock. Used for work that must wait until the code now
// on the stack has returned.
void Engine::Defer(std::function<void()> fn) {
    deferred_.push_back(std::move(fn));
}

void Engine::DrainDeferred() {
    while (!deferred_.empty()) {
        // Taken off the list before it runs, so it may defer more work; the loop runs that too
        // before returning.
        auto fn = std::move(deferred_.front());
        deferred_.pop_front();
        fn();
    }
}

void Engine::ProcessQueue() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (queue_.empty())
                return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked because a job from Call locks mu_ to deliver its result. Work the job
        // deferred is finished before the next job starts, though the caller may already have
        // woken.
        fn();
        DrainDeferred();
    }
}

// Repeated marks before the next write collapse into one. The set holds no reference, so Untrack
// must take the connection out.
void Engine::MarkDirty(Connection* c) {
    if (c->conn)
        dirty_.insert(c);
}

void Engine::Track(Connection* c) {
    if (connections_.insert(c).second)
        c->AddRef();
}

// The reference taken by Track is dropped through the deferred list, so the connection outlives
// the callback that untracks it. A second call finds nothing to erase and releases nothing.
void Engine::Untrack(Connection* c) {
    dirty_.erase(c);
    if (connections_.erase(c))
        deferred_.push_back([c] { c->Release(); });
}

// UINT64_MAX means no timer at all, which Run turns into a sleep without a timeout.
uint64_t Engine::NextExpiry() {
    uint64_t next = UINT64_MAX;
    for (Connection* c : connections_)
        next = std::min(next, ExpiryOf(c));
    return next;
}

void Engine::Service() {
    uint64_t now = Now();
    // Collected first because handling an expiry may untrack a connection, which would upset a
    // loop over connections_ itself.
    std::vector<Connection*> due;
    for (Connection* c : connections_)
        if (ExpiryOf(c) <= now)
            due.push_back(c);
    for (Connection* c : due) {
        // Deferred work can drop the reference held by Track, so this one keeps the connection
        // until its turn is over.
        c->AddRef();
        HandleExpiry(c);
        DrainDeferred();
        c->Release();
    }
    while (!dirty_.empty()) {
        // Copied and cleared before writing, so marks made while writing or by deferred work land
        // in a next round instead of being wiped.
        std::vector<Connection*> work(dirty_.begin(), dirty_.end());
        dirty_.clear();
        for (Connection* c : work) {
            c->AddRef();
            WritePackets(c);
            c->Release();
        }
        DrainDeferred();
    }
}

void Engine::Run() {
    tOnEngine = true;
    orvandel::Core::SetThreadName("quic:engine");
    ORV_LOGGER(log);
    epoll_event events[32];
    for (;;) {
        ProcessQueue();
        Service();
        for (Binding* b : deadBindings_)
            delete b;
        deadBindings_.clear();
        {
            std::lock_guard<std::mutex> lk(mu_);
            // Tested under the same lock with which Call queues jobs, and running_ is cleared
            // before it is let go. A job is thus either seen here or finds the thread stopped;
            // even after End, queued jobs run first.
            if (queue_.empty() && ((handles_ == 0 && connections_.empty()) || ended_)) {
                close(epfd_);
                close(wakefd_);
                epfd_ = wakefd_ = -1;
                running_ = false;
                // The next start makes a new thread; this one is joined by a start once it has
                // ended, by End at the latest.
                log.Debug("QUIC engine stopped");
                tOnEngine = false;
                return;
            }
        }
        uint64_t next = NextExpiry();
        uint64_t now = Now();
        timespec timeout{};
        timespec* tp = nullptr;
        if (next != UINT64_MAX) {
            // A timer already past gives a zero timeout, so epoll only polls. 1.5 s ahead gives
            // 1500000000, split into 1 s and 500000000 ns.
            uint64_t wait = next > now ? next - now : 0;
            timeout.tv_sec = time_t(wait / 1000000000ull);
            timeout.tv_nsec = long(wait % 1000000000ull);
            tp = &timeout;
        }
        int n = epoll_pwait2(epfd_, events, 32, tp, nullptr);
        if (n < 0 && errno == ENOSYS) {
            // Kernels without epoll_pwait2 get whole milliseconds, rounded up so the loop does not
            // wake early and spin: 2.5 ms becomes 2 + 1 = 3. The 60000 cap only costs an extra
            // pass; -1 waits without limit.
            int ms = tp ? int(std::min<uint64_t>((next > now ? next - now : 0) / 1000000ull + 1, 60000)) : -1;
            n = epoll_wait(epfd_, events, 32, ms);
        }
        for (int i = 0; i < n; ++i) {
            if (!events[i].data.ptr) {
                uint64_t v;
                if (read(wakefd_, &v, sizeof v) < 0) {
                }
                std::lock_guard<std::mutex> lk(mu_);
                wakePending_ = false;
                continue;
            }
            auto* b = static_cast<Binding*>(events[i].data.ptr);
            // An earlier event of this batch may have released the binding; its memory stays until
            // the top of the loop, so the count can still be read.
            if (b->refs > 0)
                OnReadable(b);
        }
        DrainDeferred();
    }
}

// Reads at most 16 rounds of 64, so 1024 datagrams, before other sockets and queued jobs get their
// turn. The epoll registration is level-triggered, so anything left is reported again.
void Engine::OnReadable(Binding* b) {
    static thread_local std::vector<uint8_t> storage(size_t(kBatch) * 65536);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    for (int round = 0; round < 16 && b->refs > 0; ++round) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i].iov_base = storage.data() + size_t(i) * 65536;
            iov[i].iov_len = 65536;
            // Reset each round because the kernel overwrites the header, including the length of
            // the sender's address.
            std::memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int n = recvmmsg(b->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        for (int i = 0; i < n && b->refs > 0; ++i)
            OnDatagram(b, from[i], msgs[i].msg_hdr.msg_namelen, static_cast<uint8_t*>(iov[i].iov_base),
                       msgs[i].msg_len);
        DrainDeferred();
        // Writes what this batch made dirty and serves due timers before reading more, so a long
        // burst does not hold back replies.
        Service();
        if (n < kBatch)
            return;
    }
}

void Engine::OnDatagram(Binding* b, const sockaddr_storage& from, socklen_t fromLen, uint8_t* data,
                        size_t len) {
    // Anything that is not a QUIC packet for one of our connections (late hole-punch probes,
    // scanners) is dropped without an answer.
    ngtcp2_version_cid vc;
    // Short-header packets do not carry the length of their connection id, so kCidLength must
    // match the ids this endpoint hands out.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only large datagrams are answered, so the reply, 256 bytes at most, stays smaller than
        // what caused it.
        if (b->listener && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
            uint8_t out[256];
            uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
            uint8_t unused;
            orvandel::Core::RandomBytes(&unused, 1);
            // The peer's source id becomes the destination of the reply and the other way round,
            // which lets the peer match it to its attempt.
            ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
                out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
            if (n > 0)
                SendPackets(b, reinterpret_cast<const sockaddr*>(&from), fromLen, out, size_t(n), size_t(n));
        }
        return;
    }
    if (rv != 0)
        return;
    // Ids are raw bytes that may contain zeros, hence the explicit length.
    auto it = b->byCid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != b->byCid.end()) {
        Connection* c = it->second;
        c->AddRef();
        ReadPacket(c, from, fromLen, data, len);
        c->Release();
        return;
    }
    if (!b->listener)
        return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0)
        return;
    AcceptServer(b, from, fromLen, data, len, hd);
}

// Finds an open socket without a listener to reuse. The comparison is bytewise against the bound
// address, so a request for port 0 does not match, and no reference is taken.
Binding* Engine::FindListeningBinding(const sockaddr* local, socklen_t len) {
    for (Binding* b : listeningBindings_) {
        if (b->refs > 0 && !b->listener && b->localLen == len && std::memcmp(&b->local, local, len) == 0)
            return b;
    }
    return nullptr;
}

Binding* Engine::OpenBinding(const sockaddr* local, socklen_t len, int family, QUIC_STATUS* status) {
    ORV_LOGGER(log);
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log.Error("socket(UDP): %d", errno);
        *status = QUIC_STATUS_INTERNAL_ERROR;
        return nullptr;
    }
    if (family == AF_INET6) {
        int off = 0;
        // With this off, an IPv6 socket also carries IPv4 traffic as mapped addresses.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    int size = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (bind(fd, local, len) != 0) {
        // Saved at once, since logging and close may change errno before the status is chosen.
        int err = errno;
        log.Error("bind(UDP): %d", err);
        close(fd);
        *status = err == EADDRINUSE ? QUIC_STATUS_ADDRESS_IN_USE : QUIC_STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    auto* b = new Binding;
    b->fd = fd;
    b->family = family;
    b->localLen = sizeof b->local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&b->local), &b->localLen);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = b;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    listeningBindings_.push_back(b);
    *status = QUIC_STATUS_SUCCESS;
    return b;
}

void Engine::ReleaseBinding(Binding* b) {
    if (--b->refs > 0)
        return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, b->fd, nullptr);
    close(b->fd);
    // Makes SendPackets a no-op for code that still holds the binding during this pass.
    b->fd = -1;
    listeningBindings_.erase(std::remove(listeningBindings_.begin(), listeningBindings_.end(), b),
                             listeningBindings_.end());
    // Freed after the current loop pass: events for it may still be in hand.
    deadBindings_.push_back(b);
}

// Sends packets laid end to end, all of packetSize except perhaps a shorter last one: 3000 bytes
// at 1200 go out as 1200, 1200 and 600. With segmentation offload the kernel does the split in one
// call.
void Engine::SendPackets(Binding* b, const sockaddr* to, socklen_t toLen, const uint8_t* data,
                         size_t packetSize, size_t total) {
    if (b->fd < 0 || total == 0)
        return;
    for (;;) {
        iovec iov{const_cast<uint8_t*>(data), total};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = toLen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Declared outside the branch because msg points to it until sendmsg returns.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
        if (total > packetSize) {
            if (!b->gso) {
                // One packet at a time.
                for (size_t off = 0; off < total; off += packetSize)
                    SendPackets(b, to, toLen, data + off, packetSize, std::min(packetSize, total - off));
                return;
            }
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t segment = uint16_t(packetSize);
            std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
        }
        ssize_t n = sendmsg(b->fd, &msg, 0);
        if (n >= 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // The socket buffer is full: wait a little for room rather than lose the burst.
            pollfd p{b->fd, POLLOUT, 0};
            // This holds up the whole engine thread, so each wait is limited to 20 ms; after that
            // the data is dropped.
            if (poll(&p, 1, 20) > 0)
                continue;
            return;
        }
        // These errors on a multi-packet send are taken as a refusal of segmentation. It is turned
        // off for this binding from then on, and the retry sends packets singly.
        if ((errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) && total > packetSize && b->gso) {
            b->gso = false;
            continue;
        }
        return;  // unreachable peer and the like: the transport's loss recovery takes over
    }
}

size_t LiveHandleCount() {
    return Engine::Get().LiveHandles();
}

bool EngineThreadRunning() {
    return Engine::Get().ThreadRunning();
}

// Probes without starting the engine thread.
bool EngineAvailable() {
    return Engine::Get().Usable();
}

bool OnEngineThread() {
    return Engine::Get().OnEngineThread();
}

}  // namespace ksquic
