// A sharer's bytes through a transport into a real viewing session: its receive loop, the
// decode pipeline and the frontends (recording ones, no windows). When the stream has ended
// and the session with it, the codecs made must belong to monitors the sharer announced, and
// the session must hold no more memory than a few real monitors need.
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "fuzz/SessionFuzz.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCClientFrontendBase.h"
#include "rdc/RDCMessageReader.h"

namespace {

// The monitors shown: announced by the latest monitors message that listed any.
struct Shown {
    std::mutex lock;
    std::set<uint32_t> ids;
};

class NullFrontend : public RDCClientFrontendBase {
public:
    NullFrontend(uint32_t id, std::shared_ptr<RDCClientBackend> backend, std::shared_ptr<Shown> shown)
        : RDCClientFrontendBase(id, std::move(backend)), id_(id), shown_(std::move(shown)) {}

    void OnMonitorChanged(const TQ::Screen_Capture::Monitor& m) override {
        std::lock_guard<std::mutex> guard(shown_->lock);
        rect_ = RDCRect{m.OffsetX, m.OffsetY, m.Width, m.Height};
        shown_->ids.insert(id_);
    }
    void HideWindow() override {
        std::lock_guard<std::mutex> guard(shown_->lock);
        shown_->ids.erase(id_);
    }
    void OnCaptureFailed(uint32_t) override { receiving_ = false; }
    void OnFrameChanged(const corvane::rdc::utils::Image& image) override {
        if (image.Pixels && image.Size) {
            volatile uint8_t last = image.Pixels.get()[image.Size - 1];
            (void)last;
        }
        receiving_ = true;
    }
    void OnMouseImageChanged(const corvane::rdc::utils::Image& image, uint16_t, uint16_t) override {
        if (image.Pixels && image.Size) {
            volatile uint8_t last = image.Pixels.get()[image.Size - 1];
            (void)last;
        }
    }
    void OnMousePositionChanged(int16_t, int16_t) override {}
    uint32_t GetMonitorId() override { return id_; }
    bool IsReceivingFrames() override { return receiving_; }
    bool IsKeyboardActive() override { return false; }
    void GetMonitorRect(RDCRect& rect) override {
        std::lock_guard<std::mutex> guard(shown_->lock);
        rect = rect_;
    }
    bool GetVisibleRect(RDCRect&, RDCRect&) override { return false; }
    Point MapFromGlobal(Point p) override { return p; }
    Point MapToGlobal(Point p) override { return p; }
    Point MapRemoteToGlobal(Point p) override { return p; }
    Point MapGlobalToRemote(Point p) override { return p; }
    void* GetView() override { return this; }
    void CloseWindow() override {}
    void OnFileTransferStarted() override {}
    void OnFileTransferFinished() override {}

private:
    const uint32_t id_;
    std::shared_ptr<Shown> shown_;
    RDCRect rect_;
    std::atomic<bool> receiving_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepSessionsOffTheDesktop();
    const uint64_t resident = fuzz::ResidentBytes();
    auto shown = std::make_shared<Shown>();
    RDCClientBackend::SetFrontendFactory(
        [shown](uint32_t id, std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
            return std::make_shared<NullFrontend>(id, std::move(backend), shown);
        });
    auto session = std::make_shared<RDCClientBackend>();
    auto ended = std::make_shared<std::promise<void>>();
    session->Launch(corvane::rdc::protocol::EncodingType::JPEG, 70, false, 10,
                    [](const TQ::Screen_Capture::Monitor&, void*, unsigned) {}, [ended] { ended->set_value(); });
    const RDCConnectionPtr connection = session->GetConnection();
    {
        fuzz::Peer peer;
        session->AddTransport(peer.Transport(), 10);
        peer.Write(data, size, false);
        // The decoder is given the time to run what the input made it queue (shutting down
        // drops it), unless the session ends by itself or this takes long.
        auto end = ended->get_future();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((peer.Consumed() < size || session->PendingDecodes() > 0) &&
               std::chrono::steady_clock::now() < deadline &&
               end.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        // The stream ends after the input: the receive loop ends and, with the last transport
        // gone, the session shuts down.
        peer.End();
        FUZZ_CHECK(end.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        // Decoding has stopped: the codecs are what the session made.
        const std::set<uint32_t> codecs = connection->CodecMonitors();
        std::lock_guard<std::mutex> guard(shown->lock);
        for (uint32_t monitor : codecs)
            FUZZ_CHECK(shown->ids.count(monitor));
        FUZZ_CHECK(codecs.size() <= corvane::rdc::protocol::kMaxAnnouncedMonitors);
        FUZZ_CHECK(fuzz::ResidentBytes() <= resident + fuzz::kMemoryBound);
    }
    session->Terminate();
    RDCClientBackend::SetFrontendFactory(nullptr);
    return 0;
}
