#pragma once

// The threads an object starts, joined by that object: Join returns once every one of them has
// ended, but for the calling thread itself when it is one of them (a thread cannot wait for its
// own end), also when another Join joins them at the same time; the calling thread is joined by
// the next Join from another thread. Threads that have ended are
// joined at the next Start, so a long-lived owner keeps no ended thread around.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvandel {
namespace Core {

class OwnedThreads {
public:
    // Makes the process's list of threads whose owner ended on them first, so that the exit's
    // join of that list comes after the end of an owner that lives until the process ends (a
    // function-local static).
    OwnedThreads();
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;
    // Joins every thread. Run on one of them (its owner's last reference went away there), that
    // one cannot wait for itself: it is joined once it has ended, by the next Start or Join of any
    // set on another thread, or at the process's end; it must hold what it still uses itself.
    ~OwnedThreads();

    // The process's end: joins every thread whose owner ended on it, waiting for those still
    // running, also those handed over meanwhile. Called at the end of main, once the program's
    // own objects have ended, so that none of those threads runs on while statics are destroyed.
    // The process's exit joins the list once more; a thread handed over after that is left to the
    // exit (detached), as nothing remains to wait for it.
    static void JoinHandedOver();

    // Runs body on a new thread of this set; returns that thread's id.
    std::thread::id Start(std::function<void()> body);
    // Joins every thread of the set except the calling one.
    void Join();
    // Waits for none: every thread of the set is joined once it has ended, as those of an owner
    // destroyed on one of them. For an owner that ends on a thread that one of its own threads
    // waits for.
    void Release();
    // Threads started and not yet joined (the calling one included).
    size_t Count();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // Takes the entries to join out of the list: those that have ended, or all but the calling
    // thread's.
    std::list<Entry> Take(bool endedOnly);

    // Joins the entries that Take gave; with waitForOthers, then waits for those that a Join on
    // another thread took and is still joining (but for the calling thread's own).
    void JoinTaken(std::list<Entry>& taken, bool waitForOthers);

    std::mutex mutex_;
    std::list<Entry> threads_;  // under mutex_
    // Threads that a Join has taken out of the list and not yet joined; under mutex_.
    std::list<std::thread::id> joining_;
    std::condition_variable joined_;
};

}  // namespace Core
}  // namespace orvandel
