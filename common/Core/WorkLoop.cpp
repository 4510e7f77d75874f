#include "common/Core/WorkLoop.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/OwnedThreads.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Utils.h"

namespace orvandel {
namespace Core {

namespace {

std::atomic<uint64_t>& IdCounter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

uint64_t NextId() {
    uint64_t id = ++IdCounter();
    if (id == 0)
        id = ++IdCounter();
    return id;
}

// The loop whose worker runs on this thread.
thread_local WorkLoop* t_currentLoop = nullptr;

std::atomic<int>& MainExitCode() {
    static std::atomic<int> code{0};
    return code;
}

}  // namespace

struct WorkLoop::Impl {
    explicit Impl(const char* n) : name(n ? n : "") {}

    // Run order is (due, id) with due 0 for immediate operations. Immediate ones get rising
    // ids, so they sit in a FIFO that always runs before the delayed ones, which are ordered
    // by (due, id); this keeps a plain Post free of the ordered insertion.
    using Key = std::pair<uint64_t, uint64_t>;
    struct Immediate {
        uint64_t id;
        Operation op;
    };

    std::string name;
    std::atomic<uint8_t> tag{0};
    std::atomic<bool> launched{false};

    mutable std::mutex queueLock;  // guards queue and awaited; never held while running or waiting
    std::deque<Immediate> immediate;
    std::map<Key, Operation> delayed;
    std::set<uint64_t> awaited;

    size_t CountLocked() const { return immediate.size() + delayed.size(); }

    // The ids of the workers that Launch started, each taken out by its worker as the last
    // thing it does with the loop (a joined thread's id may be given to a new thread); apart
    // from the threads themselves, so that asking whether the caller is a worker never reads
    // a thread that a join is freeing.
    mutable std::mutex idsLock;
    std::vector<std::thread::id> workerIds;  // under idsLock
    // Held by a Terminate from outside the loop while it joins the workers: two such calls at
    // once (an owner's, and one from the end of what feeds the loop) both return once the
    // workers have ended, and each is joined once. Never taken by a worker, so one that is
    // being joined never waits for it.
    std::mutex joinLock;
    // Joined by Terminate from outside; a loop destroyed on its own worker (its last
    // reference was that worker's) leaves that thread to be joined once it has ended.
    OwnedThreads workers;

    Semaphore idle;
    Semaphore wake;

    std::mutex resultLock;
    std::condition_variable resultCond;
    std::map<uint64_t, bool> results;

    uint64_t Enqueue(Operation&& op, uint64_t due, bool isAwaited) {
        std::unique_lock<std::mutex> lock(queueLock);
        if (!launched.load())
            return 0;
        const uint64_t id = NextId();
        if (due == 0)
            immediate.push_back(Immediate{id, std::move(op)});
        else
            delayed.emplace(Key(due, id), std::move(op));
        if (isAwaited)
            awaited.insert(id);
        lock.unlock();
        wake.Post();
        return id;
    }

    // Takes the first record when it is due. Otherwise reports how long until it is (0 when
    // the queue is empty).
    bool TakeNext(Operation& op, int64_t& waitMs, uint64_t& id, bool& wasAwaited) {
        waitMs = 0;
        id = 0;
        wasAwaited = false;
        std::lock_guard<std::mutex> lock(queueLock);
        if (!immediate.empty()) {
            id = immediate.front().id;
            op = std::move(immediate.front().op);
            immediate.pop_front();
        } else {
            if (delayed.empty())
                return false;
            auto first = delayed.begin();
            const uint64_t due = first->first.first;
            const uint64_t now = static_cast<uint64_t>(GetMonotonicMs());
            if (due > now) {
                waitMs = static_cast<int64_t>(due - now);
                return false;
            }
            id = first->first.second;
            op = std::move(first->second);
            delayed.erase(first);
        }
        if (!awaited.empty())
            wasAwaited = awaited.erase(id) > 0;
        return true;
    }

    void CompleteWaiter(uint64_t id, bool value) {
        {
            std::lock_guard<std::mutex> lock(resultLock);
            results[id] = value;
        }
        resultCond.notify_all();
    }

    // Removes a queued record by id; returns whether one was found.
    bool Remove(uint64_t id, Operation* out, bool* wasAwaited) {
        std::lock_guard<std::mutex> lock(queueLock);
        bool found = false;
        for (auto it = immediate.begin(); it != immediate.end(); ++it) {
            if (it->id == id) {
                if (out)
                    *out = std::move(it->op);
                immediate.erase(it);
                found = true;
                break;
            }
        }
        for (auto it = delayed.begin(); !found && it != delayed.end(); ++it) {
            if (it->first.second == id) {
                if (out)
                    *out = std::move(it->second);
                delayed.erase(it);  // it is gone: leave before the loop steps it
                found = true;
                break;
            }
        }
        *wasAwaited = awaited.erase(id) > 0;
        return found;
    }

    bool WaitResult(uint64_t id) {
        bool triedRemove = false;
        std::unique_lock<std::mutex> lock(resultLock);
        for (;;) {
            auto it = results.find(id);
            if (it != results.end()) {
                const bool value = it->second;
                results.erase(it);
                return value;
            }
            if (!triedRemove && !launched.load()) {
                // The loop is stopping. The caller may have handed the operation references
                // to its stack, so it must not run once we return false: take it out of the
                // queue, or, when a worker already has it, wait for its result.
                triedRemove = true;
                lock.unlock();
                bool wasAwaited = false;
                const bool removed = Remove(id, nullptr, &wasAwaited);
                lock.lock();
                if (removed) {
                    results.erase(id);
                    return false;
                }
                continue;
            }
            resultCond.wait(lock);
        }
    }

    uint64_t CancelAll() {
        std::deque<Immediate> droppedNow;
        std::map<Key, Operation> droppedLater;
        std::set<uint64_t> ids;
        {
            std::lock_guard<std::mutex> lock(queueLock);
            droppedNow.swap(immediate);
            droppedLater.swap(delayed);
            ids.swap(awaited);
        }
        // Destroyed outside the lock: an operation's captures may post to this loop.
        const uint64_t count = droppedNow.size() + droppedLater.size();
        droppedNow.clear();
        droppedLater.clear();
        wake.Post();
        if (!ids.empty()) {
            {
                std::lock_guard<std::mutex> lock(resultLock);
                for (uint64_t id : ids)
                    results[id] = false;
            }
            resultCond.notify_all();
        }
        return count;
    }
};

WorkLoop::WorkLoop(const char* name) : impl_(new Impl(name)) {}

WorkLoop::~WorkLoop() = default;

WorkLoop::Ptr WorkLoop::Create(const char* name) { return Ptr(new WorkLoop(name)); }

const std::string& WorkLoop::Name() const { return impl_->name; }

bool WorkLoop::IsLaunched() const { return impl_->launched.load(); }

uint64_t WorkLoop::PendingCount() const {
    std::lock_guard<std::mutex> lock(impl_->queueLock);
    return impl_->CountLocked();
}

bool WorkLoop::IsWorkerThread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(impl_->idsLock);
    for (const std::thread::id& id : impl_->workerIds) {
        if (id == self)
            return true;
    }
    return false;
}

int WorkLoop::CurrentTag() { return t_currentLoop ? t_currentLoop->impl_->tag.load() : 0; }

void WorkLoop::Launch(int n) {
    if (impl_->launched.exchange(true))
        return;
    if (n < 1)
        n = 1;
    for (int i = 0; i < n; ++i) {
        Ptr self = shared_from_this();
        // Held while the thread starts, so that a worker asking whether it is one finds its id.
        std::lock_guard<std::mutex> lock(impl_->idsLock);
        // The worker keeps its loop alive while it runs, but its thread's body (owned by the
        // loop) must not: a loop whose worker nobody joins would otherwise never be freed.
        impl_->workerIds.push_back(impl_->workers.Start([self]() mutable {
            Ptr keep;
            keep.swap(self);
            keep->Worker();
            keep->ForgetWorker();
        }));
    }
    impl_->idle.Wait();
}

bool WorkLoop::Post(Operation op) { return impl_->Enqueue(std::move(op), 0, false) != 0; }

uint64_t WorkLoop::PostDelayed(uint64_t ms, Operation op) {
    const uint64_t due = static_cast<uint64_t>(GetMonotonicMs()) + ms;
    // Due 0 would read as immediate.
    return impl_->Enqueue(std::move(op), due == 0 ? 1 : due, false);
}

bool WorkLoop::PostAndWait(const Operation& op) {
    if (!impl_->launched.load())
        return false;
    Operation copy(op);
    const uint64_t id = impl_->Enqueue(std::move(copy), 0, true);
    if (id == 0)
        return false;
    return impl_->WaitResult(id);
}

WorkLoop::Operation WorkLoop::Cancel(uint64_t& id) {
    if (!impl_->launched.load() || id == 0)
        return Operation();
    const uint64_t target = id;
    id = 0;
    Operation op;
    bool wasAwaited = false;
    impl_->Remove(target, &op, &wasAwaited);
    impl_->wake.Post();
    if (wasAwaited)
        impl_->CompleteWaiter(target, false);
    return op;
}

uint64_t WorkLoop::CancelAll() { return impl_->CancelAll(); }

void WorkLoop::Terminate(bool cancel) {
    const uint64_t cancelled = cancel ? impl_->CancelAll() : 0;
    impl_->launched.store(false);
    impl_->wake.Post();
    // Waiters of PostAndWait re-check the launched flag; taking the lock first means none of
    // them is between its check and its wait.
    { std::lock_guard<std::mutex> lock(impl_->resultLock); }
    impl_->resultCond.notify_all();

    if (!IsWorkerThread()) {
        std::lock_guard<std::mutex> joining(impl_->joinLock);
        impl_->workers.Join();
    }
    if (cancelled > 0) {
        Logging::Logger log("void orvandel::Core::WorkLoop::Terminate(bool)", 0);
        log.Debug("There are %lu operations were canceled just before terminating.",
                  static_cast<unsigned long>(cancelled));
    }
}

void WorkLoop::Worker() {
    Logging::Logger log("void orvandel::Core::WorkLoop::Worker()", 0);
    SetThreadName(impl_->name.c_str());
    log.Verbose("Thread started");
    WorkLoop* previousLoop = t_currentLoop;
    t_currentLoop = this;
    Logging::SetThreadTagSource(&impl_->tag);

    bool reportedStop = false;
    for (;;) {
        if (!reportedStop && !impl_->launched.load()) {
            reportedStop = true;
            const uint64_t pending = PendingCount();
            if (pending > 0)
                Logging::Logger(__PRETTY_FUNCTION__, 0)
                    .Debug("We're terminated. There are %lu more enqueued operations.",
                           static_cast<unsigned long>(pending));
            else
                Logging::Logger(__PRETTY_FUNCTION__, 0).Debug("We're terminated. No more operations to execute.");
        }
        Operation op;
        int64_t waitMs = 0;
        uint64_t id = 0;
        bool wasAwaited = false;
        if (impl_->TakeNext(op, waitMs, id, wasAwaited)) {
            uint8_t tag = static_cast<uint8_t>(impl_->tag.load() + 1);
            if (tag == 0)
                tag = 1;
            impl_->tag.store(tag);
            // One failing operation must not end the loop and every later one with it.
            try {
                op();
            } catch (const std::exception& e) {
                log.Error("operation failed with an exception: %s", e.what());
            } catch (...) {
                log.Error("operation failed with an exception");
            }
            if (wasAwaited)
                impl_->CompleteWaiter(id, true);
            // Captured objects are released only after the waiter was let go.
            op.clear();
            continue;
        }
        if (!impl_->launched.load())
            break;
        impl_->idle.Post();
        if (waitMs > 0)
            impl_->wake.TimedWait(waitMs);
        else
            impl_->wake.Wait();
    }

    const uint64_t dropped = impl_->CancelAll();
    if (dropped > 0)
        Logging::Logger(__PRETTY_FUNCTION__, 0)
            .Debug("There are %lu delayed operations were canceled.", static_cast<unsigned long>(dropped));
    t_currentLoop = previousLoop;
    Logging::SetThreadTagSource(nullptr);
    OPENSSL_thread_stop();
    log.Verbose("Thread stopped");
}

void WorkLoop::ForgetWorker() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(impl_->idsLock);
    auto& ids = impl_->workerIds;
    ids.erase(std::remove(ids.begin(), ids.end(), self), ids.end());
}

WorkLoop::Ptr WorkLoop::Main() {
    static Ptr loop = [] {
        Ptr l(new WorkLoop("main"));
        l->impl_->launched.store(true);
        return l;
    }();
    return loop;
}

int WorkLoop::RunMain() {
    MainExitCode().store(0);
    Ptr loop = Main();
    loop->impl_->launched.store(true);
    loop->Worker();
    return MainExitCode().load();
}

void WorkLoop::StopMain(int code) {
    Ptr loop = Main();
    loop->Post([loop, code] {
        MainExitCode().store(code);
        loop->Terminate(false);
    });
}

}  // namespace Core
}  // namespace orvandel
