#pragma once

// Helpers of the sharing-side tests: a recording injector, a capture configuration that starts
// nothing, and a scripted viewer on one end of a socket pair.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCServer.h"
#include "rdc/RDCServerSeams.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/WireSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

namespace sharingtest {

namespace sc = TQ::Screen_Capture;

// A process without a desktop: no display to reach, runtime and temporary files in tmp.
inline void WithoutDesktop(desktoptest::ScopedEnv& env, const kstest::TempDir& tmp) {
    env.Unset("DISPLAY");
    env.Unset("WAYLAND_DISPLAY");
    env.Set("XDG_RUNTIME_DIR", tmp.str());
    env.Set("TMPDIR", tmp.str());
}
using corvane::rdc::protocol::MessageHeader;
using corvane::rdc::protocol::MessageKind;
using corvane::rdc::protocol::MessageReader;
using corvane::rdc::protocol::RectangleHeader;
using corvane::rdc::utils::BufferPtr;

// Lines in the order they were added, waitable.
class Journal {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }
    bool WaitCount(size_t n, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return lines_.size() >= n; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A gate that test stand-ins of the desktop wait at until the test opens it (a minute at most,
// so that a broken test cannot hang).
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::seconds(60), [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // Something waits or waited at the gate.
    bool Reached() {
        std::lock_guard<std::mutex> guard(lock_);
        return waiting_ > 0;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Records injected input as "key+4", "key-4", "button+0", "scroll 0,-2", "move 10,20".
class ScopedInjector {
public:
    ScopedInjector() {
        corvane::rdc::sharing::Injector injector;
        injector.key = [this](const InputKeyEvent& e) {
            journal.Add(std::string("key") + (e.pressed ? "+" : "-") + std::to_string(e.key));
        };
        injector.button = [this](const InputButtonEvent& e) {
            journal.Add(std::string("button") + (e.action ? "+" : "-") + std::to_string(e.button));
        };
        injector.scroll = [this](const InputScrollEvent& e) {
            journal.Add("scroll " + std::to_string(e.horizontal) + "," + std::to_string(e.vertical));
        };
        injector.motion = [this](const InputMotionEvent& e) {
            journal.Add("move " + std::to_string(e.x) + "," + std::to_string(e.y));
        };
        previous_ = corvane::rdc::sharing::SetInjector(injector);
    }
    ~ScopedInjector() { corvane::rdc::sharing::SetInjector(previous_); }

    Journal journal;

private:
    corvane::rdc::sharing::Injector previous_;
};

// A capture manager that captures nothing and keeps what it was told.
class FakeCaptureManager : public sc::IScreenCaptureManager {
public:
    void setFrameInterval(const std::shared_ptr<sc::Timer>& timer) override { frameMs = Ms(timer); }
    void setMouseInterval(const std::shared_ptr<sc::Timer>& timer) override { mouseMs = Ms(timer); }
    void pause() override { paused = true; }
    bool isPaused() const override { return paused; }
    void resume() override {
        if (Gate* gate = resumeGate.load())
            gate->Pass();
        paused = false;
    }
    void disableUIEffects() override {}
    void restoreUIEffects() override {}
    void adjustResolution() override {}
    void restoreResolution() override {}

    std::atomic<bool> paused{false};
    std::atomic<long> frameMs{0};
    std::atomic<long> mouseMs{0};
    std::atomic<Gate*> resumeGate{nullptr};  // resume waits there when set

private:
    static long Ms(const std::shared_ptr<sc::Timer>& timer) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(timer->interval()).count());
    }
};

// A capture configuration that keeps the callbacks for the test to call.
class FakeCaptureConfiguration : public corvane::rdc::sharing::CaptureConfiguration,
                                 public std::enable_shared_from_this<FakeCaptureConfiguration> {
public:
    std::shared_ptr<ICaptureConfiguration> onNewFrame(const sc::FrameCallback& cb) override {
        std::lock_guard<std::mutex> guard(lock);
        newFrame = cb;
        return shared_from_this();
    }
    std::shared_ptr<ICaptureConfiguration> onFrameChanged(const sc::FrameCallback& cb) override {
        std::lock_guard<std::mutex> guard(lock);
        frameChanged = cb;
        ++frameChangedCalls;
        return shared_from_this();
    }
    std::shared_ptr<ICaptureConfiguration> onCaptureFail(const sc::CaptureFailCallback& cb) override {
        std::lock_guard<std::mutex> guard(lock);
        captureFail = cb;
        return shared_from_this();
    }
    std::shared_ptr<ICaptureConfiguration> onMouseChanged(const sc::MouseCallback& cb) override {
        std::lock_guard<std::mutex> guard(lock);
        mouseChanged = cb;
        return shared_from_this();
    }
    std::shared_ptr<sc::IScreenCaptureManager> startCapturing() override { return manager; }

    bool HasFrameChanged() {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<bool>(frameChanged);
    }

    std::mutex lock;
    sc::MonitorsCallback monitors;
    sc::MonitorFilter filter;
    sc::FrameCallback newFrame, frameChanged;
    sc::CaptureFailCallback captureFail;
    sc::MouseCallback mouseChanged;
    int frameChangedCalls = 0;
    std::shared_ptr<FakeCaptureManager> manager = std::make_shared<FakeCaptureManager>();
};

// Installs a factory of fake configurations; the last one made is kept.
class ScopedCapture {
public:
    ScopedCapture() {
        previous_ = corvane::rdc::sharing::SetCaptureFactory(
            [this](const sc::MonitorsCallback& monitors, const sc::MonitorFilter& filter) {
                auto made = std::make_shared<FakeCaptureConfiguration>();
                made->monitors = monitors;
                made->filter = filter;
                std::lock_guard<std::mutex> guard(lock_);
                last_ = made;
                return std::shared_ptr<corvane::rdc::sharing::CaptureConfiguration>(made);
            });
    }
    ~ScopedCapture() { corvane::rdc::sharing::SetCaptureFactory(previous_); }
    std::shared_ptr<FakeCaptureConfiguration> last() {
        std::lock_guard<std::mutex> guard(lock_);
        return last_;
    }

private:
    std::mutex lock_;
    std::shared_ptr<FakeCaptureConfiguration> last_;
    corvane::rdc::sharing::CaptureFactory previous_;
};

// One message from the sharer: its header, its payload and, for frame updates, the rectangles.
struct Message {
    MessageHeader header;
    std::vector<uint8_t> payload;
    std::vector<std::pair<RectangleHeader, BufferPtr>> rectangles;
    MessageKind kind() const { return header.Kind; }
};

// Reads exactly n bytes from the socket fd, each wait for more bounded by timeoutMs; false on
// an end, an error or a wait that ran out.
inline bool ReadWhole(int fd, uint8_t* buffer, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A viewer scripted by the test on the peer end of a socket pair. Reads time out after 10 s.
class Viewer {
public:
    explicit Viewer(const std::string& name = "viewer")
        : channel(name), reader_(corvane::rdc::protocol::Sender::Sharer, [this](uint8_t* b, size_t n) {
              return ReadExactly(b, n);
          }) {}
    // How long a read waits for each piece of a message.
    int timeoutMs = 10000;
    orvandel::IO::Transport::Ptr Transport() { return channel.MakeTransport(); }
    void Send(const BufferPtr& message) { channel.PeerWrite(rdctest::ToVector(message)); }
    void SendBytes(const std::vector<uint8_t>& bytes) { channel.PeerWrite(bytes); }

    // The next message; false when none came in time or the stream ended.
    bool Next(Message& message) {
        message = Message();
        if (reader_.ReadHeader(message.header) != MessageReader::kOk)
            return false;
        if (message.header.Kind == MessageKind::FrameUpdate) {
            for (uint16_t i = 0; i < message.header.Count; ++i) {
                RectangleHeader rect;
                if (reader_.ReadRectangle(rect) != MessageReader::kOk)
                    return false;
                BufferPtr data;
                if (rect.HasData() && !(data = reader_.ReadRectangleData()))
                    return false;
                message.rectangles.emplace_back(rect, data);
            }
            return true;
        }
        if (message.header.Payload) {
            if (!reader_.ReadPayload())
                return false;
            message.payload.assign(reader_.Payload(), reader_.Payload() + message.header.Payload);
        }
        return true;
    }
    // The next message of that kind, skipping others (counted in skipped when given).
    bool NextOf(MessageKind kind, Message& message, std::vector<MessageKind>* skipped = nullptr) {
        while (Next(message)) {
            if (message.kind() == kind)
                return true;
            if (skipped)
                skipped->push_back(message.kind());
        }
        return false;
    }
    // Session options with nothing changed; the sharer's echo shows that what was sent before
    // has been handled. The messages that came before the echo are passed over (their kinds
    // listed in skipped, when given).
    bool Sync(std::vector<MessageKind>* skipped = nullptr) {
        Send(corvane::rdc::protocol::SessionConfigMessage::Build(10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
        Message echo;
        return NextOf(MessageKind::SessionConfig, echo, skipped);
    }

    rdctest::Channel<> channel;

private:
    bool ReadExactly(uint8_t* buffer, size_t n) { return ReadWhole(channel.pair.peer, buffer, n, timeoutMs); }

    MessageReader reader_;
};

// Ends the server and waits until its receive threads and queued operations have let it go, so
// that nothing of it runs on while the fixture puts the environment back.
inline bool EndServer(std::shared_ptr<RDCServer>& server) {
    server->Terminate();
    std::weak_ptr<RDCServer> weak = server;
    server.reset();
    return kstest::Eventually([&] { return weak.expired(); });
}

// Ends the connection on a thread of its own, which the caller joins; true once that end has
// returned.
inline bool TerminateReturns(RDCServer& server, const RDCConnectionPtr& connection, std::thread& ending) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ending = std::thread([&server, connection, ended] {
        server.TerminateConnection(connection);
        *ended = true;
    });
    return kstest::Eventually([&] { return ended->load(); });
}

// A monitor record for the tests.
inline sc::Monitor TestMonitor(int id, int index, int width, int height, int x, int y) {
    return sc::CreateMonitor(index, id, height, width, x, y, "screen" + std::to_string(id), "Screen", 0,
                             1.0f);
}

// A captured picture of one colour as the capture threads hand it over.
struct Picture {
    Picture(int width, int height, uint8_t blue, uint8_t green, uint8_t red, int left = 0, int top = 0)
        : pixels(static_cast<size_t>(width) * height * 4) {
        for (size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = blue;
            pixels[i + 1] = green;
            pixels[i + 2] = red;
            pixels[i + 3] = 0;
        }
        image = sc::CreateImage({left, top, left + width, top + height}, width * 4, pixels.data());
    }
    std::vector<unsigned char> pixels;
    sc::Image image;
};

// Descriptors of this process.
inline size_t DescriptorCount() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Accepts one TLS connection on loopback with a node certificate and hands it to the server.
struct TlsAcceptor {
    TlsAcceptor(const std::string& node, std::shared_ptr<RDCServer> server, RDCConnectionPtr connection) {
        thread = std::thread([this, node, server, connection] {
            const int fd = listener.Accept();
            if (fd < 0)
                return;
            auto transport = orvandel::Net::CreateSSLTransport(
                "viewer", fd, orvandel::SSL::CreateContextEC(node), true, nullptr);
            if (!transport) {
                ::close(fd);
                return;
            }
            server->AddTransport(connection, transport, 10);
        });
    }
    ~TlsAcceptor() { thread.join(); }
    kstest::Listener listener;
    std::thread thread;
};

}  // namespace sharingtest
