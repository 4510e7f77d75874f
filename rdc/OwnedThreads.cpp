/*
 * Runs threads and keeps each one beside a shared flag that the thread raises as its last act, so
 * a raised flag means a join hardly waits. Entries leave a list under its lock but are joined
 * after the lock is released, because a thread still running may need that lock. An entry that its
 * own thread cannot join when the set is destroyed moves to one process-wide list, which later
 * calls from any set sweep.
 */
#include "rdc/OwnedThreads.h"

#include "common/Core/Logging.h"

namespace corvane {
namespace rdc {

namespace {

// Threads whose owner was destroyed on them: the next Start or Join of any set, on another
// thread, joins those that have ended, and the process's end joins the rest.
class Orphans {
public:
    ~Orphans() {
        // Moved out first, so a thread that is still running can use the list while it is waited
        // for.
        std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> rest;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            rest.swap(threads_);
        }
        for (auto& entry : rest)
            if (entry.first.get_id() != std::this_thread::get_id())
                entry.first.join();
    }
    void Add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard<std::mutex> guard(mutex_);
        threads_.emplace_back(std::move(thread), std::move(ended));
    }
    void JoinEnded() {
        std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> ended;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                // Taken before the splice, which moves the node into the other list, where its
                // successor is a different one.
                auto next = std::next(it);
                if (it->second->load() && it->first.get_id() != std::this_thread::get_id())
                    ended.splice(ended.end(), threads_, it);
                it = next;
            }
        }
        for (auto& entry : ended)
            entry.first.join();
    }

private:
    std::mutex mutex_;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

Orphans& TheOrphans() {
    static Orphans orphans;
    return orphans;
}

// A thread that runs body and then marks itself ended.
std::thread Launched(std::function<void()> body, const std::shared_ptr<std::atomic<bool>>& ended) {
    // The thread shares ownership of the flag, so storing to it stays valid whatever becomes of
    // the entry. Clearing body may drop the owner's last reference and run its destructor right
    // here, with the flag still down.
    return std::thread([body = std::move(body), ended]() mutable {
        body();
        body = nullptr;  // what it held goes before the thread counts as ended
        ended->store(true);
    });
}

}  // namespace

OwnedThreads::~OwnedThreads() {
    Join();
    // What Join left behind is the calling thread's entry. Its std::thread has to be moved away,
    // since destroying a joinable one terminates the process.
    for (Entry& entry : threads_) {
        ORV_LOGGER(log);
        log.Debug("%s", "owner ended on its own thread; that thread is joined once it has ended");
        TheOrphans().Add(std::move(entry.thread), std::move(entry.ended));
    }
}

std::list<OwnedThreads::Entry> OwnedThreads::Take(bool endedOnly) {
    const std::thread::id self = std::this_thread::get_id();
    std::list<Entry> taken;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        // The calling thread is passed over even when its flag is up. With endedOnly, threads
        // still in their body stay listed as well.
        const bool take = it->thread.get_id() != self && (!endedOnly || it->ended->load());
        auto next = std::next(it);
        if (take)
            taken.splice(taken.end(), threads_, it);
        it = next;
    }
    return taken;
}

void OwnedThreads::Start(std::function<void()> body) {
    TheOrphans().JoinEnded();
    for (Entry& entry : Take(true))
        entry.thread.join();  // it has returned from its body already
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Entry entry{Launched(std::move(body), ended), ended};
    std::lock_guard<std::mutex> guard(mutex_);
    threads_.push_back(std::move(entry));
}

// Works on one snapshot of the list: a thread started while these joins run is left for a later
// call.
void OwnedThreads::Join() {
    TheOrphans().JoinEnded();
    for (Entry& entry : Take(false))
        entry.thread.join();
}

void OwnedThreads::Orphan(std::function<void()> body) {
    TheOrphans().JoinEnded();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = Launched(std::move(body), ended);
    TheOrphans().Add(std::move(thread), std::move(ended));
}

size_t OwnedThreads::Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_.size();
}

}  // namespace rdc
}  // namespace corvane
