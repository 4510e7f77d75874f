// A viewer's bytes through a transport into a real sharing server's receive dispatcher, with
// no desktop (input goes nowhere, no capture). When the stream has ended and the connection
// with it, the codecs made must belong to monitors the viewer's list names, and the server
// must hold no more memory than a few real monitors need. Without a desktop the sharer has no
// monitor of its own: no list can name one, and nothing may make a codec.
#include <chrono>
#include <future>
#include <set>

#include "fuzz/SessionFuzz.h"
#include "rdc/RDCServer.h"
#include "rdc/RDCServerSeams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepSessionsOffTheDesktop();
    const uint64_t resident = fuzz::ResidentBytes();
    static const bool quiet = [] {
        corvane::rdc::sharing::Injector none;
        none.key = [](const InputKeyEvent&) {};
        none.button = [](const InputButtonEvent&) {};
        none.scroll = [](const InputScrollEvent&) {};
        none.motion = [](const InputMotionEvent&) {};
        corvane::rdc::sharing::SetInjector(none);
        return true;
    }();
    (void)quiet;
    auto server = std::make_shared<RDCServer>();
    auto ended = std::make_shared<std::promise<void>>();
    auto connection = server->CreateConnection([ended] { ended->set_value(); });
    {
        fuzz::Peer peer;
        server->AddTransport(connection, peer.Transport(), 10);
        peer.Write(data, size);
        FUZZ_CHECK(ended->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        const std::set<uint32_t> codecs = connection->CodecMonitors();
        for (uint32_t monitor : codecs)
            FUZZ_CHECK(connection->HasMonitor(monitor));
        FUZZ_CHECK(codecs.empty());
        FUZZ_CHECK(fuzz::ResidentBytes() <= resident + fuzz::kMemoryBound);
    }
    server->Terminate();
    return 0;
}
