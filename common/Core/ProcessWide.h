#pragma once

// One process-wide object with an end: made on first use, taken out once by Take() for its owner
// to end, after which Get() gives null and nothing makes it again. A holder is made once and
// never destroyed (see Holder()), so that a thread that still asks for the object while the
// process exits finds it or null, never a destroyed one.

#include <memory>
#include <mutex>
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
    // still holds it.
    template <typename End>
    bool EndWith(End end, const char* what) {
        std::shared_ptr<T> object = Take();
        if (!object)
            return true;
        end(*object);
        const std::weak_ptr<T> gone = object;
        object.reset();
        if (gone.expired())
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
};

}  // namespace Core
}  // namespace orvandel
