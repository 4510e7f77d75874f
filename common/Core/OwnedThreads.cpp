#include "common/Core/OwnedThreads.h"

#include "common/Core/Logging.h"

#include <cstdlib>

namespace orvandel {
namespace Core {

namespace {

// Threads whose owner was destroyed on them: the next Start or Join of any set, on another
// thread, joins those that have ended; JoinHandedOver at the end of main, and the process's exit
// after it, join the rest. The list is never destroyed, so that an owner ending on its own thread
// at any time, however late in the process's end, still finds it.
class Orphans {
public:
    // Joins every thread of the list, also those added while it joins (a thread joined here may
    // still end an owner on itself); with close, a thread added after it is detached: nothing is
    // left to join it, and the process's end takes it.
    void JoinAll(bool close) {
        for (;;) {
            std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> rest;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                rest.swap(threads_);
                if (rest.empty()) {
                    closed_ = closed_ || close;
                    return;
                }
            }
            for (auto& entry : rest) {
                if (entry.first.get_id() != std::this_thread::get_id())
                    entry.first.join();
                else
                    entry.first.detach();  // the process ends on it: nothing is left to wait for
            }
        }
    }
    void Add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_)
            thread.detach();
        else
            threads_.emplace_back(std::move(thread), std::move(ended));
    }
    void JoinEnded() {
        std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> ended;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto it = threads_.begin(); it != threads_.end();) {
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
    bool closed_ = false;  // the process's exit has joined the list
};

Orphans& TheOrphans() {
    static Orphans* const orphans = [] {
        // At exit, where a static's destructor would have run: the threads handed over since
        // the end of main are joined there, and a later one finds the list still there.
        std::atexit([] { TheOrphans().JoinAll(true); });
        return new Orphans;
    }();
    return *orphans;
}

}  // namespace

OwnedThreads::OwnedThreads() {
    TheOrphans();
}

void OwnedThreads::JoinHandedOver() {
    TheOrphans().JoinAll(false);
}

OwnedThreads::~OwnedThreads() {
    Join();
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
        const bool take = it->thread.get_id() != self && (!endedOnly || it->ended->load());
        auto next = std::next(it);
        if (take) {
            joining_.push_back(it->thread.get_id());
            taken.splice(taken.end(), threads_, it);
        }
        it = next;
    }
    return taken;
}

std::thread::id OwnedThreads::Start(std::function<void()> body) {
    TheOrphans().JoinEnded();
    std::list<Entry> done = Take(true);
    JoinTaken(done, false);  // they have returned from their bodies already
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Entry entry{std::thread([body = std::move(body), ended]() mutable {
                    body();
                    body = nullptr;  // what it held goes before the thread counts as ended
                    ended->store(true);
                }),
                ended};
    const std::thread::id id = entry.thread.get_id();
    std::lock_guard<std::mutex> guard(mutex_);
    threads_.push_back(std::move(entry));
    return id;
}

void OwnedThreads::Join() {
    TheOrphans().JoinEnded();
    std::list<Entry> taken = Take(false);
    JoinTaken(taken, true);
}

void OwnedThreads::JoinTaken(std::list<Entry>& taken, bool waitForOthers) {
    for (Entry& entry : taken) {
        const std::thread::id id = entry.thread.get_id();
        entry.thread.join();
        std::lock_guard<std::mutex> guard(mutex_);
        joining_.remove(id);
    }
    if (!taken.empty())
        joined_.notify_all();
    if (!waitForOthers)
        return;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(mutex_);
    joined_.wait(guard, [&] {
        for (const std::thread::id& id : joining_)
            if (id != self)
                return false;
        return true;
    });
}

void OwnedThreads::Release() {
    std::list<Entry> all;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        all.swap(threads_);
    }
    for (Entry& entry : all)
        TheOrphans().Add(std::move(entry.thread), std::move(entry.ended));
}

size_t OwnedThreads::Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_.size();
}

}  // namespace Core
}  // namespace orvandel
