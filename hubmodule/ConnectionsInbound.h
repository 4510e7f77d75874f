#pragma once

// Accepted peer connections until their first message: the TLS server handshake and the read of
// the hello run on one thread for all of them, over non-blocking descriptors, so that a client
// that says nothing costs a descriptor for a while and no thread. Each has a deadline, and each
// listener has a cap: past it the listener's oldest connection is dropped.
//
// The thread holds what it uses (a Pass, one per start), never the gate: the gate may end on it
// (its callback let the gate go); that thread is then joined elsewhere (OwnedThreads).

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "common/Core/OwnedThreads.h"
#include "common/IO/Transport.h"
#include "common/SSL/Context.h"

class InboundHellos {
public:
    // (the transport, ready for the answer; the TLS context, which must outlive it; the
    // message up to and including its NUL). Runs on the gate's thread.
    using OnHello = std::function<void(const orvandel::IO::Transport::Ptr& transport,
                                       const boost::shared_ptr<void>& keep_alive, const std::string& hello)>;

    InboundHellos(OnHello done, size_t perListener);
    // Stop().
    ~InboundHellos();
    InboundHellos(const InboundHellos&) = delete;
    InboundHellos& operator=(const InboundHellos&) = delete;

    // Takes the accepted descriptor of listener `listener` (any key): the handshake with context
    // and the hello must both be done within waitMs, and the transport made then bounds its
    // sends by waitMs as well. The descriptor is the gate's from here on.
    void Add(int fd, const std::string& peer, orvandel::SSL::Context context, int listener, int waitMs);
    // Drops every waiting connection and ends the thread; Add starts it again. On the gate's own
    // thread it does not wait: that thread ends once the callback returns.
    void Stop();
    // Connections that wait for their handshake or hello.
    size_t Pending();

private:
    struct Entry;
    struct Pass;
    static void Run(Pass& pass);
    // One step of an entry as far as its descriptor lets it go: true while it waits further.
    static bool Step(Pass& pass, Entry& entry);

    const OnHello done_;
    const size_t perListener_;
    const std::shared_ptr<std::atomic<size_t>> pending_ = std::make_shared<std::atomic<size_t>>(0);
    std::mutex mutex_;
    std::shared_ptr<Pass> pass_;  // of the running thread; under mutex_
    bool stopping_ = false;       // Stop waits for the thread; under mutex_
    orvandel::Core::OwnedThreads thread_;
};
