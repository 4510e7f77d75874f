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

InboundHellos::InboundHellos(OnHello done, size_t perListener)
    : done_(std::move(done)), perListener_(perListener) {}

InboundHellos::~InboundHellos() {
    Stop();
}

size_t InboundHellos::Pending() {
    return pending_.load();
}

void InboundHellos::Add(int fd, const std::string& peer, orvandel::SSL::Context context, int listener,
                        int waitMs) {
    ORV_LOGGER(log);
    std::unique_ptr<Entry> entry(new Entry);
    entry->fd = fd;
    entry->context = context;
    entry->peer = peer;
    entry->listener = listener;
    entry->wait_ms = waitMs;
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
    if (!thread_.joinable()) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            log.Error("no eventfd for the accepted connections: %d", errno);
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    incoming_.push_back(entry.release());
    ++pending_;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
}

void InboundHellos::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!thread_.joinable())
            return;
        stopping_ = true;
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof(one));
        // Called from a completion on the gate's own thread: the thread ends once it returns,
        // and the next Stop (the destructor's at the latest) joins it.
        if (thread_.get_id() == std::this_thread::get_id())
            return;
        thread.swap(thread_);
    }
    thread.join();
    std::lock_guard<std::mutex> l(mutex_);
    close(wake_);
    wake_ = -1;
    stopping_ = false;
}

bool InboundHellos::Step(Entry& e) {
    if (!e.handshaken) {
        ERR_clear_error();
        const int rc = SSL_accept(e.ssl);
        if (rc != 1)
            return e.Waits(rc);
        e.handshaken = true;
    }
    // Byte by byte: whatever follows the hello stays for the channel.
    for (;;) {
        char c;
        ERR_clear_error();
        const int rc = SSL_read(e.ssl, &c, 1);
        if (rc == 1) {
            e.hello.push_back(c);
            if (c == '\0')
                break;
            if (e.hello.size() >= orvandel::IO::Transport::kMaxDelimited)
                return false;
            continue;
        }
        return e.Waits(rc);
    }
    orvandel::IO::Transport::Ptr transport = orvandel::Net::WrapSSLTransport(e.peer, e.ssl, true, e.wait_ms);
    e.ssl = nullptr;
    e.fd = -1;
    done_(transport, e.context, e.hello);
    return false;
}

void InboundHellos::Run() {
    ORV_LOGGER(log);
    orvandel::Core::SetThreadName("hellos");
    std::list<std::unique_ptr<Entry>> entries;  // in the order they came
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (stopping_) {
                for (Entry* e : incoming_)
                    delete e;
                pending_ -= incoming_.size() + entries.size();
                incoming_.clear();
                break;
            }
            for (Entry* raw : incoming_) {
                std::unique_ptr<Entry> e(raw);
                auto same = [&](const std::unique_ptr<Entry>& o) { return o->listener == e->listener; };
                if (static_cast<size_t>(std::count_if(entries.begin(), entries.end(), same)) >=
                    perListener_) {
                    auto oldest = std::find_if(entries.begin(), entries.end(), same);
                    log.Warning("too many connections wait for their hello: %s dropped",
                                (*oldest)->peer.c_str());
                    entries.erase(oldest);
                    --pending_;
                }
                entries.push_back(std::move(e));
            }
            incoming_.clear();
        }
        const Clock::time_point now = Clock::now();
        int timeout = -1;
        for (auto it = entries.begin(); it != entries.end();) {
            if ((*it)->deadline <= now) {
                log.Warning("connection from %s said nothing in time; closed", (*it)->peer.c_str());
                it = entries.erase(it);
                --pending_;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>((*it)->deadline - now).count() + 1;
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            ++it;
        }
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const auto& e : entries)
            fds.push_back(pollfd{e->fd, e->events, 0});
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            log.Error("poll: %d", errno);
            continue;
        }
        if (fds[0].revents) {
            uint64_t count;
            (void)!read(wake_, &count, sizeof(count));
        }
        size_t i = 1;
        for (auto it = entries.begin(); it != entries.end(); ++i) {
            if (fds[i].revents && !Step(**it)) {
                it = entries.erase(it);
                --pending_;
            } else {
                ++it;
            }
        }
    }
}
