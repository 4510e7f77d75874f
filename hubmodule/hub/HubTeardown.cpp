// Teardown, close and final shutdown of the hub link.
#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/ProtocolImpl.h"
#include "hubmodule/hub/HubImpl.h"

namespace {

// The close handshake (5 s) plus what the attempt's handlers need to finish.
const auto kDrainLimit = std::chrono::seconds(35);

}  // namespace

void Hub::Impl::release_activation() {
    int info, mapper;
    {
        std::lock_guard<std::mutex> l(activation_lock_);
        info = info_client_;
        mapper = mapper_client_;
        info_client_ = 0;
        mapper_client_ = 0;
        ++teardowns_;
        udp_address_ = 0;
        devices_.clear();
        interfaces_.clear();
        mapped_.clear();
    }
    if (info || mapper) {
        std::shared_ptr<HubServices> svc = services();
        if (info)
            svc->RemoveInterfaceClient(info);
        if (mapper)
            svc->RemovePortMapperClient(mapper);
    }
}

void Hub::Impl::teardown(bool closing) {
    ORV_LOGGER(log);
    log.Debug("%s", "deactivate");
    if (std::shared_ptr<Connections::Impl> table = Connections::table())
        table->reset();
    uint64_t listener = login_listener_.exchange(kNoListener);
    if (listener != kNoListener)
        Protocol::instance().unsubscribe(listener);
    // What the ended connection waited for ends with it: an answer to its hello or login that a
    // hub sends on the next connection is no answer there.
    Protocol::instance().impl().forget_replies();
    release_activation();
    active_ = false;
    const bool on_loop = hub_loop_->IsWorkerThread();
    {
        // Work queued for the old link goes; messages of its connection that are still queued
        // find their attempt stale and are dropped as well. Connect requests and ends do not go
        // with them: the protocol keeps its queued requests across a lost link and asks them
        // after the next login, which must hear of every request made meanwhile and of every
        // end after them. Each is posted again in its place, ahead of every request made after
        // them (those post under the same lock) and of the loss report.
        std::lock_guard<std::mutex> l(posts_lock_);
        hub_loop_->CancelAll();
        if (!on_loop)
            for (size_t i = 0; i < requests_.size(); ++i)
                hub_loop_->Post([this] { run_request(); });
    }
    // On the loop's only worker nothing else runs meanwhile: they run here, in their place.
    if (on_loop)
        run_requests();
    if (closing) {
        // What the closed link's login told (the peer nodes, this node's id) goes with it, as
        // the loss report takes it otherwise: a node is known online again only once the hub
        // has told so after the next login.
        Nodes::instance().clear();
    } else {
        // Queued, not waited for: the loop runs it before anything that a later attempt posts,
        // and whoever tears down never waits for the loop (which may itself be closing).
        auto report = [] { try_catch([] { Protocol::instance().reset(); }, "reset"); };
        if (on_loop)
            report();
        else
            hub_loop_->Post(report);
    }
    orvandel::Settings::Global::Set("node_id", "", orvandel::Platform::IsRoot());
}

void Hub::Impl::close() {
    ORV_LOGGER(log);
    log.Debug("%s", "close");
    {
        // Every connection asked for before the close ends with it: those still waiting for
        // the loop here, those queued with the protocol or on their way to it there.
        std::lock_guard<std::mutex> l(posts_lock_);
        requests_.clear();
    }
    Protocol::instance().impl().stop_connections(true, true);
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard<std::mutex> l(lock_);
        attempt = std::move(current_);
        closing_ = true;
        if (state_ != State::stopped)
            set_state_locked(State::closing);
    }
    teardown(true);
    if (attempt) {
        attempt->stop(nullptr);
        // Only this attempt is drained: its handlers end once its connection is closed. A login
        // made meanwhile owns the link, and the close has nothing more to wait for.
        std::weak_ptr<Attempt> drained = attempt;
        attempt.reset();
        log.Debug("%s: %s", "close", "wait_for_handlers_completion");
        std::unique_lock<std::mutex> l(lock_);
        bool done = changed_.wait_for(l, kDrainLimit, [&] { return drained.expired() || current_; });
        if (!done)
            log.Debug("%s(%s): remain %ld active async. operation(s)", "wait_for_handlers_completion",
                      "close", drained.use_count());
    }
    std::lock_guard<std::mutex> l(lock_);
    if (!current_ && state_ == State::closing)
        set_state_locked(State::idle);
}

void Hub::Impl::join() {
    ORV_LOGGER(log);
    log.Debug("%s", "join");
    std::atomic_store(&traffic_, std::shared_ptr<orvandel::Core::Logging::Logger>());
    if (!io_.stopped()) {
        close();
        work_.reset();
        io_.stop();
    }
    {
        std::lock_guard<std::mutex> l(lock_);
        set_state_locked(State::stopped);
    }
    detach_devices();
    orvandel::USB::Notifications::Stop();
    hub_loop_->Terminate(true);
    {
        // Requests that the stop dropped are not put back by a teardown after the next start().
        std::lock_guard<std::mutex> l(posts_lock_);
        requests_.clear();
    }
    for (std::thread& t : threads_)
        if (t.joinable())
            try_catch([&t] { t.join(); }, "thread::join");
    threads_.clear();
    services()->StopInterfaces();
    orvandel::SSL::Cleanup();
    orvandel::Settings::Global::Set("login_error", "", orvandel::Platform::IsRoot());
    // As before start(): what still refuses now is the process stop flag.
    closing_ = false;
}
