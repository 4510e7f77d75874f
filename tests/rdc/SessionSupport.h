#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rdc/RDCClientBackend.h"
#include "rdc/RDCClientFrontendBase.h"
#include "rdc/RDCMessages.h"
#include "tests/rdc/WireSupport.h"
#include "tests/support/Slowdown.h"

namespace rdctest {

using corvane::rdc::protocol::Put16;
using corvane::rdc::protocol::Put32;
using corvane::rdc::utils::Image;

// What a frontend or a report saw, in the order it happened.
struct Event {
    Event(std::string what_, uint32_t monitor_, uint32_t value_ = 0, int x_ = 0, int y_ = 0, int width_ = 0,
          int height_ = 0, void* view_ = nullptr)
        : what(std::move(what_)),
          monitor(monitor_),
          value(value_),
          x(x_),
          y(y_),
          width(width_),
          height(height_),
          view(view_) {}

    std::string what;  // "monitor", "frame", "failed", "cursor-image", "cursor-at", "hide", "close",
                       // "finished", or "report" for the session's monitor reports
    uint32_t monitor;
    uint32_t value;  // failure or report value; the first pixel's first byte of a frame
    int x, y, width, height;
    void* view;
    std::thread::id thread;
};

// A shared, waitable list of events.
class Journal {
public:
    void Add(Event event) {
        event.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    std::vector<Event> Of(const std::string& what) {
        std::vector<Event> out;
        for (const auto& e : Events())
            if (e.what == what)
                out.push_back(e);
        return out;
    }
    // Waits until at least n events of that kind were seen; false after timeoutMs (a bound for
    // a plain build, grown by the build's slowdown).
    bool WaitFor(const std::string& what, size_t n, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kstest::Scaled(timeoutMs)), [&] {
            size_t count = 0;
            for (const auto& e : events_)
                count += e.what == what;
            return count >= n;
        });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A gate that blocks callers until it is opened.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
    }
    // Waits until n callers have arrived at the gate (timeoutMs as for Journal::WaitFor).
    bool WaitForWaiting(int n, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kstest::Scaled(timeoutMs)),
                                 [&] { return waiting_ >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// A frontend that records every call the session makes and answers geometry questions from
// what the test set. A frame for a monitor with a gate waits at it (a slow view, or, for raw
// rectangles, a slow decoder thread).
class RecordingFrontend : public RDCClientFrontendBase {
public:
    RecordingFrontend(uint32_t id, std::shared_ptr<RDCClientBackend> backend,
                      std::shared_ptr<Journal> journal)
        : RDCClientFrontendBase(id, std::move(backend)), id_(id), journal_(std::move(journal)) {}

    void OnMonitorChanged(const TQ::Screen_Capture::Monitor& m) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            rect_ = RDCRect{m.OffsetX, m.OffsetY, m.Width, m.Height};
        }
        journal_->Add(Event{"monitor", id_, 0, m.OffsetX, m.OffsetY, m.Width, m.Height});
    }
    void OnCaptureFailed(uint32_t value) override {
        receiving_ = false;
        journal_->Add(Event{"failed", id_, value});
    }
    void OnFrameChanged(const Image& image) override {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard<std::mutex> guard(lock_);
            gate = frameGate;
        }
        if (gate)
            gate->Pass();
        const uint32_t first = image.Pixels && image.Size ? image.Pixels.get()[0] : 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            lastFrame_ = image;
        }
        receiving_ = true;
        journal_->Add(Event{"frame", id_, first, image.X, image.Y, image.Width, image.Height});
    }
    void OnMouseImageChanged(const Image& image, uint16_t hotX, uint16_t hotY) override {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard<std::mutex> guard(lock_);
            gate = cursorGate;
        }
        if (gate)
            gate->Pass();
        {
            std::lock_guard<std::mutex> guard(lock_);
            lastCursor_ = image;
        }
        journal_->Add(Event{"cursor-image", id_, 0, hotX, hotY, image.Width, image.Height});
    }
    void OnMousePositionChanged(int16_t x, int16_t y) override {
        journal_->Add(Event{"cursor-at", id_, 0, x, y});
    }
    uint32_t GetMonitorId() override { return id_; }
    bool IsReceivingFrames() override { return receiving_; }
    bool IsKeyboardActive() override { return false; }
    void GetMonitorRect(RDCRect& rect) override {
        std::lock_guard<std::mutex> guard(lock_);
        rect = rect_;
    }
    bool GetVisibleRect(RDCRect& view, RDCRect& visible) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!shown_)
            return false;
        view = view_;
        visible = view_;
        return true;
    }
    Point MapFromGlobal(Point p) override {
        std::lock_guard<std::mutex> guard(lock_);
        return Point{p.x - view_.x, p.y - view_.y};
    }
    Point MapToGlobal(Point p) override { return p; }
    Point MapRemoteToGlobal(Point p) override { return p; }
    Point MapGlobalToRemote(Point p) override { return p; }
    void* GetView() override { return this; }
    void HideWindow() override { journal_->Add(Event{"hide", id_}); }
    void CloseWindow() override { journal_->Add(Event{"close", id_}); }
    void OnFileTransferStarted() override {}
    void OnFileTransferFinished() override { journal_->Add(Event{"finished", id_}); }

    // Shows the view at that global rectangle.
    void Show(const RDCRect& view) {
        std::lock_guard<std::mutex> guard(lock_);
        view_ = view;
        shown_ = true;
    }
    void SetFrameGate(std::shared_ptr<Gate> gate) {
        std::lock_guard<std::mutex> guard(lock_);
        frameGate = std::move(gate);
    }
    void SetCursorGate(std::shared_ptr<Gate> gate) {
        std::lock_guard<std::mutex> guard(lock_);
        cursorGate = std::move(gate);
    }
    Image LastFrame() {
        std::lock_guard<std::mutex> guard(lock_);
        return lastFrame_;
    }
    Image LastCursor() {
        std::lock_guard<std::mutex> guard(lock_);
        return lastCursor_;
    }

private:
    const uint32_t id_;
    std::shared_ptr<Journal> journal_;
    std::mutex lock_;
    RDCRect rect_;
    RDCRect view_;
    bool shown_ = false;
    std::shared_ptr<Gate> frameGate;
    std::shared_ptr<Gate> cursorGate;
    Image lastFrame_;
    Image lastCursor_;
    std::atomic<bool> receiving_{false};
};

// The far end of one transport: writes what a sharer would and reads what the viewer sends.
struct ScriptedSharer : Channel<> {
    explicit ScriptedSharer(const std::string& name) : Channel<>(name) {}

    void Send(const BufferPtr& message) { PeerWrite(ToVector(message)); }
    void Send(const std::vector<uint8_t>& bytes) { PeerWrite(bytes); }
    // Exactly n bytes that the viewer sent, or fewer when they do not all come within timeoutMs
    // (a bound for a plain build, grown by the build's slowdown).
    std::vector<uint8_t> Receive(size_t n, int timeoutMs = 10000) {
        std::vector<uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kstest::Scaled(timeoutMs));
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {pair.peer, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            uint8_t buffer[4096];
            const ssize_t got = ::recv(pair.peer, buffer, std::min(sizeof(buffer), n - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // True when the viewer sent nothing for ms milliseconds.
    bool Quiet(int ms) {
        pollfd p = {pair.peer, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
};

// One rectangle record and its data, appended to a frame update made by the builder.
inline void AppendRect(const BufferPtr& message, uint32_t monitor, int x, int y, int width, int height,
                       uint32_t encoding, uint32_t frame, const std::vector<uint8_t>& data,
                       uint8_t bytesPerPixel = 4) {
    auto& m = *message;
    const size_t offset = m.size();
    m.resize(offset + 28 + data.size(), 0);
    uint8_t* r = m.data() + offset;
    Put32(r, monitor);
    Put16(r + 4, static_cast<uint16_t>(x));
    Put16(r + 6, static_cast<uint16_t>(y));
    Put16(r + 8, static_cast<uint16_t>(width));
    Put16(r + 10, static_cast<uint16_t>(height));
    r[12] = bytesPerPixel;
    Put32(r + 16, encoding);
    Put32(r + 20, frame);
    Put32(r + 24, static_cast<uint32_t>(data.size()));
    if (!data.empty())
        std::memcpy(r + 28, data.data(), data.size());
    Put16(m.data() + 2, static_cast<uint16_t>(corvane::rdc::protocol::Get16(m.data() + 2) + 1));
}

inline BufferPtr CursorPosition(int x, int y) {
    return corvane::rdc::protocol::CursorPositionMessage::Build(TQ::Screen_Capture::Point{x, y});
}

// A decoder that waits at a gate before it hands out a grey picture.
class SlowCodec : public RDCICodec {
public:
    explicit SlowCodec(std::shared_ptr<Gate> gate) : RDCICodec(10, 70), gate_(std::move(gate)) {}
    bool AdjustQuality(double) override { return false; }
    bool Encode(int&, int&, const unsigned char*, size_t, unsigned char*, size_t&) override { return false; }
    bool Decode(const unsigned char*, size_t, unsigned char* dst, size_t dstLen) override {
        gate_->Pass();
        std::memset(dst, 0x40, dstLen);
        return true;
    }
    corvane::rdc::protocol::EncodingType GetEncodingType() override {
        return corvane::rdc::protocol::EncodingType::JPEG;
    }

private:
    std::shared_ptr<Gate> gate_;
};

// Raw pixels of one grey value.
inline std::vector<uint8_t> RawPixels(int width, int height, uint8_t value) {
    return std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, value);
}

inline TQ::Screen_Capture::Monitor Screen(int id, int width, int height, int x = 0, int y = 0,
                                          float scaling = 1.0f) {
    return TQ::Screen_Capture::CreateMonitor(0, id, height, width, x, y, "", "screen " + std::to_string(id),
                                             0, scaling);
}

// A session with a recording frontend factory, its reports in the journal, and one scripted
// sharer on a socket-pair transport.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = RDCClientBackend::SetFrontendFactory(
            [this](uint32_t id,
                   std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
                auto frontend = std::make_shared<RecordingFrontend>(id, std::move(backend), journal);
                std::lock_guard<std::mutex> guard(frontendsLock_);
                made_.push_back(frontend);  // released with the fixture, never under a lock
                frontends_[id] = frontend;
                return frontend;
            });
        session = std::make_shared<RDCClientBackend>();
    }
    void TearDown() override {
        session->Terminate();
        RDCClientBackend::SetFrontendFactory(previous_);
    }

    void Launch() {
        session->Launch(
            corvane::rdc::protocol::EncodingType::JPEG, 70, false, 10,
            [j = journal](const TQ::Screen_Capture::Monitor& m, void* view, unsigned value) {
                j->Add(Event{"report", static_cast<uint32_t>(m.Id), value, m.OffsetX, m.OffsetY, m.Width,
                             m.Height, view});
            },
            [this] { ++disconnects; });
    }
    // Launches and connects the sharer with priority 10.
    void Connect() {
        Launch();
        session->AddTransport(sharer.MakeTransport(), 10);
    }
    // Announces the monitors and waits until the session reported each.
    void Announce(const std::vector<TQ::Screen_Capture::Monitor>& monitors) {
        const size_t before = journal->Of("report").size();
        sharer.Send(corvane::rdc::protocol::MonitorsMessage::Build(monitors));
        ASSERT_TRUE(journal->WaitFor("report", before + monitors.size()));
    }
    std::shared_ptr<RecordingFrontend> Frontend(uint32_t id) {
        std::lock_guard<std::mutex> guard(frontendsLock_);
        auto found = frontends_.find(id);
        return found == frontends_.end() ? nullptr : found->second;
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::atomic<int> disconnects{0};
    ScriptedSharer sharer{"sharer"};
    std::shared_ptr<RDCClientBackend> session;

private:
    RDCClientBackend::FrontendFactory previous_;
    std::mutex frontendsLock_;
    std::map<uint32_t, std::shared_ptr<RecordingFrontend>> frontends_;  // the latest per monitor
    std::vector<std::shared_ptr<RecordingFrontend>> made_;
};

}  // namespace rdctest
