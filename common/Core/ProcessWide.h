#pragma once

// One process-wide object with an end: made on first use, taken out once by Take() for its owner
// to end, after which Get() gives null and nothing makes it again. A holder is made once and
// never destroyed (see Holder()), so that a thread that still asks for the object while the
// process exits finds it or null, never a destroyed one.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/Core/Logging.h"

namespace orvandel {
namespace Core {

template <typename T>
class ProcessWide {
public:
    using Make = std::shared_ptr<T> (*)();

    explicit ProcessWide(Make make) : make_(make) {}
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;

    // The object, made now when it never was; null once taken.
    std::shared_ptr<T> Get() {
        std::lock_guard<std::mutex> guard(lock_);
        if (!object_ && !taken_)
            object_ = make_();
        return object_;
    }
    // The object for its end (null when it was never made or is taken already); Get() gives
    // null from here on.
    std::shared_ptr<T> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        taken_ = true;
        return std::move(object_);
    }
    // Takes the object, runs end(object) and lets it go. True when it is destroyed on return
    // (or was never made); false, logged as an error naming it by what, when something else
    // still holds it. A call while another one ends the object waits for that one, so that
    // whatever either caller ends next comes after this object.
    template <typename End>
    bool EndWith(End end, const char* what) {
        std::shared_ptr<T> object;
        {
            std::unique_lock<std::mutex> guard(lock_);
            // Called again from its own end: that one is not over, and cannot be waited for.
            if (ending_ && endingThread_ == std::this_thread::get_id())
                return false;
            ended_.wait(guard, [this] { return !ending_; });
            taken_ = true;
            if (!object_)
                return endedObject_.expired();
            object = std::move(object_);
            ending_ = true;
            endingThread_ = std::this_thread::get_id();
        }
        end(*object);
        const std::weak_ptr<T> gone = object;
        object.reset();
        const bool destroyed = gone.expired();
        {
            std::lock_guard<std::mutex> guard(lock_);
            ending_ = false;
            endedObject_ = gone;
        }
        ended_.notify_all();
        if (destroyed)
            return true;
        ORV_LOGGER(log);
        log.Error("%s is still held after its end", what);
        return false;
    }

    // The holder for one kind of object, made on first use and never destroyed.
    template <Make make>
    static ProcessWide& Holder() {
        static ProcessWide* const holder = new ProcessWide(make);
        return *holder;
    }

private:
    const Make make_;
    std::mutex lock_;
    std::shared_ptr<T> object_;
    bool taken_ = false;
    bool ending_ = false;          // an EndWith runs the end now, on endingThread_
    std::thread::id endingThread_;
    std::weak_ptr<T> endedObject_;  // the object that EndWith ended
    std::condition_variable ended_;
};

}  // namespace Core
}  // namespace orvandel
