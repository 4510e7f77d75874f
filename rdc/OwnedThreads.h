#pragma once

// The threads an object starts, joined by that object: Join returns once every one of them has
// ended, but for the calling thread itself when it is one of them (a thread cannot wait for its
// own end); that one is joined by the next Join from another thread. Threads that have ended are
// joined at the next Start, so a long-lived owner keeps no ended thread around.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {
namespace rdc {

class OwnedThreads {
public:
    OwnedThreads() = default;
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;
    // Joins every thread. Run on one of them (its owner's last reference went away there), that
    // one cannot wait for itself: it is joined once it has ended, by the next Start or Join of any
    // set on another thread, or at the process's end; it must hold what it still uses itself.
    ~OwnedThreads();

    // Runs body on a new thread of this set.
    void Start(std::function<void()> body);
    // Joins every thread of the set except the calling one.
    void Join();
    // Threads started and not yet joined (the calling one included).
    size_t Count();
    // Runs body on a thread of no set, for an owner that ends on a thread body itself waits
    // for: it is joined once it has ended, like the threads of an owner destroyed on one of them.
    static void Orphan(std::function<void()> body);

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // Takes the entries to join out of the list: those that have ended, or all but the calling
    // thread's.
    std::list<Entry> Take(bool endedOnly);

    std::mutex mutex_;
    std::list<Entry> threads_;  // under mutex_
};

}  // namespace rdc
}  // namespace corvane
