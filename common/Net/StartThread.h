#pragma once

#include <cstdlib>
#include <memory>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/Core/OwnedThreads.h"
#include "common/Core/Semaphore.h"

namespace orvandel {
namespace Net {

// Starts a thread of a component in the component's set of threads and returns once it runs.
// The thread's entry turns a weak reference into a strong one before it posts the start
// semaphore (the caller still holds the component then), and runs work(component) with the
// component kept alive until work returns. The set joins the thread: the component's Terminate
// or destructor, or, when the component ends on that very thread, the set's hand-over of it to
// be joined once it has ended.
template <typename Component, typename Work>
void StartThread(Core::OwnedThreads& threads, const boost::shared_ptr<Component>& component, Work work) {
    auto started = std::make_shared<Core::Semaphore>();
    boost::weak_ptr<Component> weak = component;
    threads.Start([weak, started, work = std::move(work)]() mutable {
        boost::shared_ptr<Component> self = weak.lock();
        if (!self)
            std::abort();
        started->Post();
        started.reset();
        work(*self);
    });
    started->Wait();
}

}  // namespace Net
}  // namespace orvandel
