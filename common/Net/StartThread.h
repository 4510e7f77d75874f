#pragma once

#include <cstdlib>
#include <memory>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "common/Core/Semaphore.h"

namespace orvandel {
namespace Net {

// Starts the thread of a component and returns once it runs. The thread's entry turns a weak
// reference into a strong one before it posts the start semaphore (the caller still holds the
// component then), and runs work(component) with the component kept alive until work returns.
template <typename Component, typename Work>
boost::thread StartThread(const boost::shared_ptr<Component>& component, Work work) {
    auto started = std::make_shared<Core::Semaphore>();
    boost::weak_ptr<Component> weak = component;
    boost::thread thread([weak, started, work = std::move(work)]() mutable {
        boost::shared_ptr<Component> self = weak.lock();
        if (!self)
            std::abort();
        started->Post();
        started.reset();
        work(*self);
    });
    started->Wait();
    return thread;
}

}  // namespace Net
}  // namespace orvandel
