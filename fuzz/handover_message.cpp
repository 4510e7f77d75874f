// The bytes a second console hands to the running one, through a real listener on a socket
// of this run's data folder: whatever arrives is taken whole (up to the limit) as the URL and
// read as the running console reads it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "fuzz/TextTargets.h"
#include "gui/Handover.h"
#include "gui/SessionUrl.h"

namespace {

struct Received {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;
    std::string last;
};

Received& State() {
    static Received received;
    return received;
}

Handover& Listener() {
    static Handover* listener = [] {
        const std::string root = getenv("KS_DATA_ROOT");
        std::filesystem::create_directories(root);
        auto* h = new Handover(root + "/handover.sock");
        if (!h->Listen([](const std::string& url) {
                SessionUrl::Parse(url).Valid();
                Received& r = State();
                std::lock_guard<std::mutex> guard(r.lock);
                r.last = url;
                ++r.count;
                r.changed.notify_all();
            }))
            abort();
        return h;
    }();
    return *listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    Handover& listener = Listener();
    const std::string url = fuzz::Text(data, size);
    Received& r = State();
    uint64_t before;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        before = r.count;
    }
    Handover client(listener.Path());
    FUZZ_CHECK(client.Offer(url));
    if (!url.empty()) {
        std::unique_lock<std::mutex> guard(r.lock);
        FUZZ_CHECK(r.changed.wait_for(guard, std::chrono::seconds(8), [&] { return r.count > before; }));
        FUZZ_CHECK(r.last == url.substr(0, Handover::kMaxUrlBytes));
    }
    client.Stop();
    return 0;
}
