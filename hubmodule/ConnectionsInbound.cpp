/*
 * Holds accepted TLS connections until each has finished its handshake and sent a NUL-terminated
 * hello, then gives the transport and the hello to a completion. Add wraps the descriptor in an
 * Entry, queues it in the current Pass and wakes the gate's one thread, which it starts when none
 * runs. Run takes over the queued entries, drops late or surplus ones, polls the rest together and
 * lets Step advance those with events. Stop ends the thread, after which Add can start another.
 */
#include "hubmodule/ConnectionsInbound.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/Tools.h"

using Clock = std::chrono::steady_clock;

// Owns the descriptor and the TLS object until Step passes them to a transport; destroying it
// before that closes the connection.
struct InboundHellos::Entry {
    int fd = -1;
    ::SSL* ssl = nullptr;
    orvandel::SSL::Context context;
    std::string peer;
    int listener = 0;
    int wait_ms = 0;
    Clock::time_point deadline;
    bool handshaken = false;
    short events = POLLIN;
    std::string hello;

    // After a TLS call that gave rc: true when it only has to wait for the descriptor, which
    // is then polled the way the library asked for.
    bool Waits(int rc) {
        // Asked before the error queue is cleared, since SSL_get_error also looks at that queue.
        const int error = SSL_get_error(ssl, rc);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return false;
        events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        return true;
    }

    ~Entry() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
    }
};

// What one start of the thread uses; the thread holds it, so the gate may end while it runs.
struct InboundHellos::Pass {
    Pass(OnHello done, size_t perListener, std::shared_ptr<std::atomic<size_t>> pending)
        : done(std::move(done)), perListener(perListener), pending(std::move(pending)) {}
    ~Pass() {
        for (Entry* e : incoming)
            delete e;
        if (wake >= 0)
            close(wake);
    }

    const OnHello done;
    const size_t perListener;
    const std::shared_ptr<std::atomic<size_t>> pending;
    int wake = -1;  // eventfd that wakes the thread's poll
    std::mutex mutex;
    std::deque<Entry*> incoming;  // handed over by Add, not yet seen by the thread; under mutex
    bool stopping = false;        // under mutex

    void Wake() {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof(one));
    }
};

InboundHellos::InboundHellos(OnHello done, size_t perListener)
    : done_(std::move(done)), perListener_(perListener) {}

InboundHellos::~InboundHellos() {
    Stop();
}

size_t InboundHellos::Pending() {
    return pending_->load();
}

// Takes ownership of fd at once: on every early return the entry's destructor closes it.
void InboundHellos::Add(int fd, const std::string& peer, orvandel::SSL::Context context, int listener,
                        int waitMs) {
    ORV_LOGGER(log);
    std::unique_ptr<Entry> entry(new Entry);
    entry->fd = fd;
    entry->context = context;
    entry->peer = peer;
    entry->listener = listener;
    entry->wait_ms = waitMs;
    // Set once for the handshake and the hello together, so a peer that trickles bytes gains no
    // time.
    entry->deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    entry->ssl = context ? SSL_new(context.get()) : nullptr;
    if (!entry->ssl || !orvandel::Net::AttachDescriptor(entry->ssl, fd) ||
        !orvandel::Net::Tools::SetSocketBlocking(fd, false)) {
        log.Warning("connection from %s not taken up", peer.c_str());
        ERR_clear_error();
        return;
    }
    SSL_set_accept_state(entry->ssl);
    std::lock_guard<std::mutex> l(mutex_);
    if (stopping_)
        return;
    if (!pass_) {
        auto pass = std::make_shared<Pass>(done_, perListener_, pending_);
        pass->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pass->wake < 0) {
            log.Error("no eventfd for the accepted connections: %d", errno);
            return;
        }
        thread_.Start([pass] { Run(*pass); });
        pass_ = pass;
    }
    // Lock order is mutex_, then the pass's mutex. Counting under the latter keeps the thread from
    // subtracting an entry before it was added.
    std::lock_guard<std::mutex> p(pass_->mutex);
    pass_->incoming.push_back(entry.release());
    ++*pending_;
    pass_->Wake();
}

// Joins without holding mutex_, so a completion that calls Add meanwhile cannot deadlock;
// stopping_ makes such an Add drop its connection.
void InboundHellos::Stop() {
    std::shared_ptr<Pass> pass;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!pass_)
            return;
        pass = pass_;
        stopping_ = true;
    }
    {
        std::lock_guard<std::mutex> p(pass->mutex);
        pass->stopping = true;
        pass->Wake();
    }
    // Called from a completion on the gate's own thread, this returns at once: the thread ends
    // once the completion returns, and is joined by the next Add or Stop elsewhere (or, when
    // the gate ends on it, by the process).
    thread_.Join();
    std::lock_guard<std::mutex> l(mutex_);
    pass_.reset();
    stopping_ = false;
}

// Advances one connection as far as its input allows. True keeps the entry polled; false removes
// it, after a failure as well as after a delivered hello.
bool InboundHellos::Step(Pass& pass, Entry& e) {
    if (!e.handshaken) {
        ERR_clear_error();
        const int rc = SSL_accept(e.ssl);
        if (rc != 1)
            return e.Waits(rc);
        e.handshaken = true;
    }
    // Byte by byte: whatever follows the hello stays for the channel.
    for (;;) {
        // Reads on until the library wants to wait: bytes it has already decrypted would not make
        // the descriptor readable again.
        char c;
        ERR_clear_error();
        const int rc = SSL_read(e.ssl, &c, 1);
        if (rc == 1) {
            e.hello.push_back(c);
            if (c == '\0')
                break;
            // The limit counts the NUL: were it 4, "abc" with its NUL would pass, while a fourth
            // byte other than NUL ends the connection.
            if (e.hello.size() >= orvandel::IO::Transport::kMaxDelimited)
                return false;
            continue;
        }
        return e.Waits(rc);
    }
    orvandel::IO::Transport::Ptr transport = orvandel::Net::WrapSSLTransport(e.peer, e.ssl, true, e.wait_ms);
    // The transport has both now; clearing them keeps the entry's destructor from freeing them
    // under it.
    e.ssl = nullptr;
    e.fd = -1;
    // Runs on the gate's thread with no lock held; the other connections wait until it returns.
    pass.done(transport, e.context, e.hello);
    return false;
}

void InboundHellos::Run(Pass& pass) {
    ORV_LOGGER(log);
    orvandel::Core::SetThreadName("hellos");
    std::list<std::unique_ptr<Entry>> entries;  // in the order they came
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(pass.mutex);
            if (pass.stopping) {
                // Entries already taken over are destroyed when Run returns, so both groups leave
                // the count here.
                for (Entry* e : pass.incoming)
                    delete e;
                *pass.pending -= pass.incoming.size() + entries.size();
                pass.incoming.clear();
                break;
            }
            for (Entry* raw : pass.incoming) {
                std::unique_ptr<Entry> e(raw);
                auto same = [&](const std::unique_ptr<Entry>& o) { return o->listener == e->listener; };
                // Makes room before adding, counting only the same listener: with a limit of 32,
                // the 33rd from listener 4 pushes out the oldest of listener 4 and none of
                // listener 6.
                if (static_cast<size_t>(std::count_if(entries.begin(), entries.end(), same)) >=
                    pass.perListener) {
                    auto oldest = std::find_if(entries.begin(), entries.end(), same);
                    log.Warning("too many connections wait for their hello: %s dropped",
                                (*oldest)->peer.c_str());
                    entries.erase(oldest);
                    --*pass.pending;
                }
                entries.push_back(std::move(e));
            }
            pass.incoming.clear();
        }
        const Clock::time_point now = Clock::now();
        // With no entries poll waits without limit, until Wake.
        int timeout = -1;
        for (auto it = entries.begin(); it != entries.end();) {
            if ((*it)->deadline <= now) {
                log.Warning("connection from %s said nothing in time; closed", (*it)->peer.c_str());
                it = entries.erase(it);
                --*pass.pending;
                continue;
            }
            // The cast rounds down, so one is added: 0.4 ms left gives 1, not 0, which would make
            // poll spin until the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>((*it)->deadline - now).count() + 1;
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            ++it;
        }
        // Slot 0 is the eventfd and entry k has slot k + 1; rebuilt each round because entries and
        // their wanted events change.
        fds.assign(1, pollfd{pass.wake, POLLIN, 0});
        for (const auto& e : entries)
            fds.push_back(pollfd{e->fd, e->events, 0});
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            log.Error("poll: %d", errno);
            continue;
        }
        if (fds[0].revents) {
            // Resets the counter, else each later poll would return at once. Several wakes merge
            // into one, which is enough as the next round takes the whole queue.
            uint64_t count;
            (void)!read(pass.wake, &count, sizeof(count));
        }
        size_t i = 1;
        // The slot index moves on even when an entry is erased, so it stays matched to the list as
        // it was polled.
        for (auto it = entries.begin(); it != entries.end(); ++i) {
            // Hang-ups and errors count as events too, so a broken connection reaches Step and
            // fails there.
            if (fds[i].revents && !Step(pass, **it)) {
                it = entries.erase(it);
                --*pass.pending;
            } else {
                ++it;
            }
        }
    }
}
