#include "rdc/OwnedThreads.h"

#include "common/Core/Logging.h"

namespace corvane {
namespace rdc {

OwnedThreads::~OwnedThreads() {
    Join();
    for (Entry& entry : threads_) {
        ORV_LOGGER(log);
        log.Debug("%s", "owner ended on its own thread; that thread ends by itself");
        entry.thread.detach();
    }
}

std::list<OwnedThreads::Entry> OwnedThreads::Take(bool endedOnly) {
    const std::thread::id self = std::this_thread::get_id();
    std::list<Entry> taken;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        const bool take = it->thread.get_id() != self && (!endedOnly || it->ended->load());
        auto next = std::next(it);
        if (take)
            taken.splice(taken.end(), threads_, it);
        it = next;
    }
    return taken;
}

void OwnedThreads::Start(std::function<void()> body) {
    for (Entry& entry : Take(true))
        entry.thread.join();  // it has returned from its body already
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Entry entry{std::thread([body = std::move(body), ended]() mutable {
                    body();
                    body = nullptr;  // what it held goes before the thread counts as ended
                    ended->store(true);
                }),
                ended};
    std::lock_guard<std::mutex> guard(mutex_);
    threads_.push_back(std::move(entry));
}

void OwnedThreads::Join() {
    for (Entry& entry : Take(false))
        entry.thread.join();
}

size_t OwnedThreads::Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_.size();
}

}  // namespace rdc
}  // namespace corvane
