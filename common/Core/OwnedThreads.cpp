#include "common/Core/OwnedThreads.h"

#include "common/Core/Logging.h"

namespace orvandel {
namespace Core {

namespace {

// Threads whose owner was destroyed on them: the next Start or Join of any set, on another
// thread, joins those that have ended, and the process's end joins the rest.
class Orphans {
public:
    ~Orphans() {
        // A thread joined here may still end an owner on itself and so add one more.
        for (;;) {
            std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> rest;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                rest.swap(threads_);
            }
            if (rest.empty())
                return;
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
};

Orphans& TheOrphans() {
    static Orphans orphans;
    return orphans;
}

}  // namespace

OwnedThreads::OwnedThreads() {
    TheOrphans();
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
