// The X11 clipboard manager against a real X server, with xclip as the other program on
// CLIPBOARD: xclip -o reads what the manager offers, xclip -i offers what the manager receives.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/OwnedThreads.h"
#include "desktop/ClipboardImage.h"
#include "desktop/ClipboardManager.h"
#include "tests/desktop/Servers.h"
#include "tests/support/Eventually.h"
#include "tests/support/Process.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

namespace cl = TQ::Clipboard_Lite;
using desktoptest::ScopedEnv;
using desktoptest::XServer;
using kstest::TempDir;
using kstest::WriteFile;

namespace {

// Xlib errors (a requestor gone mid-answer) are not fatal here, as in the console.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

// What the callbacks reported, in order.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<cl::Image> images;
    std::vector<std::string> fileEvents;  // "file:<name>", "null", "files:<count>"

    size_t Count() {
        return texts.size() + images.size() + fileEvents.size();
    }
    bool WaitFor(size_t count, int timeoutMs = 15000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kstest::Scaled(timeoutMs)),
                                [&] { return Count() >= count; });
    }
};

class ClipboardManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousHandler_ = XSetErrorHandler(IgnoreXError);
        server_ = std::make_unique<XServer>("1280x800x24");
        ASSERT_TRUE(server_->ok());
        env_.Set("DISPLAY", server_->name());
        env_.Unset("WAYLAND_DISPLAY");
        env_.Unset("XDG_SESSION_TYPE");
    }
    void TearDown() override {
        // The event thread holds the manager while it handles an event, so letting go here may
        // leave its end to that thread (after the event); the server goes only once the manager
        // has closed its connection and its event thread has been joined.
        manager_.reset();
        if (ended_.valid()) {
            const auto bound = std::chrono::milliseconds(kstest::Scaled(60000));
            EXPECT_EQ(ended_.wait_for(bound), std::future_status::ready) << "the manager did not end";
            orvandel::Core::OwnedThreads::JoinHandedOver();
        }
        server_.reset();
        XSetErrorHandler(previousHandler_);
    }

    cl::Clipboard_Manager& Start(std::chrono::nanoseconds stall = cl::Clipboard_Manager::kIncrementalStall) {
        // Destroyed on whichever thread lets go of it last; ended_ is ready once it is gone
        // (its display closed, its event thread joined or, on that thread, handed over).
        auto end = std::make_shared<std::promise<void>>();
        ended_ = end->get_future();
        auto destroy = [end](cl::Clipboard_Manager* manager) {
            delete manager;
            end->set_value();
        };
        manager_.reset(new cl::Clipboard_Manager, destroy);
        manager_->incrementalStall = stall;
        manager_->onText = [this](const std::string& text) { Add([&] { reports_.texts.push_back(text); }); };
        manager_->onImage = [this](const cl::Image& image) { Add([&] { reports_.images.push_back(image); }); };
        manager_->onFile = [this](int, std::shared_ptr<cl::File> file) {
            Add([&] { reports_.fileEvents.push_back(file ? "file:" + file->Path + "/" + file->Name : "null"); });
        };
        manager_->onFiles = [this](int, const std::vector<std::shared_ptr<cl::File>>& files) {
            Add([&] { reports_.fileEvents.push_back("files:" + std::to_string(files.size())); });
        };
        manager_->run();
        return *manager_;
    }
    template <class F>
    void Add(F f) {
        std::lock_guard<std::mutex> lock(reports_.mutex);
        f();
        reports_.changed.notify_all();
    }

    // xclip -o for a target: its exit status and output (in a file, so binary content stays whole).
    int Read(const std::string& target, std::string& out) {
        const std::string file = dir_ / "out";
        const int status = server_->Run(
            {"sh", "-c", "xclip -selection clipboard -o -t '" + target + "' > '" + file + "'"});
        out = kstest::ReadFile(file);
        return status;
    }
    // xclip -i offering the content as target; runs until killed or until it loses CLIPBOARD.
    std::unique_ptr<kstest::Process> Offer(const std::string& target, const std::string& content,
                                           const std::vector<std::string>& options = {}) {
        const std::string file = dir_ / ("in" + std::to_string(++offers_));
        WriteFile(file, content);
        std::vector<std::string> argv = {"env",       "DISPLAY=" + server_->name(), "xclip", "-selection",
                                         "clipboard", "-quiet",                     "-i",    "-t",
                                         target};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(file);
        return std::make_unique<kstest::Process>(argv);
    }

    XErrorHandler previousHandler_ = nullptr;
    ScopedEnv env_;
    std::unique_ptr<XServer> server_;
    TempDir dir_;
    int offers_ = 0;
    Reports reports_;
    std::shared_ptr<cl::Clipboard_Manager> manager_;
    std::future<void> ended_;  // of the manager Start made
};

cl::Image Picture(int width, int height, int stride) {
    cl::Image image;
    image.Width = width;
    image.Height = height;
    image.PixelStride = stride;
    const size_t size = size_t(width) * height * stride;
    image.Data = std::shared_ptr<unsigned char[]>(new unsigned char[size]);
    for (size_t i = 0; i < size; ++i)
        image.Data[i] = static_cast<unsigned char>(i * 7 + i / 4093);
    if (stride == 4)
        for (size_t i = 3; i < size; i += 4)
            image.Data[i] = 255;
    return image;
}

TEST_F(ClipboardManagerTest, OffersAreAnsweredByTheTable) {
    cl::Clipboard_Manager& manager = Start();
    std::string out;

    manager.copyText("héllo\nworld");
    struct Case {
        std::string target;
        int status;
        std::string content;
    };
    const Case textCases[] = {
        {"TARGETS", 0, "UTF8_STRING\nSTRING\nTEXT\n"},
        {"UTF8_STRING", 0, "héllo\nworld"},
        {"STRING", 0, "héllo\nworld"},
        {"text/plain;charset=utf-8", 0, "héllo\nworld"},
        {"image/bmp", 1, ""},
    };
    for (const Case& c : textCases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(Read(c.target, out), c.status);
        if (c.status == 0) {
            EXPECT_EQ(out, c.content);
        }
    }

    // Two files of one folder are offered as that folder, percent-encoded.
    manager.copyFiles({std::make_shared<cl::File>("/home/u", "docs/a.txt", false),
                       std::make_shared<cl::File>("/home/u", "docs/b.txt", false),
                       std::make_shared<cl::File>("/home/u v", "é\nx", false)});
    const std::string list = "file:///home/u/docs\nfile:///home/u%20v/%C3%A9%0Ax";
    const Case fileCases[] = {
        {"TARGETS", 0,
         "text/uri-list\nx-special/gnome-copied-files\nx-special/nautilus-clipboard\n"
         "application/x-kde-cutselection\nSTRING\nUTF8_STRING\n"},
        {"text/uri-list", 0, list},
        {"UTF8_STRING", 0, list},
        {"x-special/gnome-copied-files", 0, "copy\n" + list},
        {"x-special/nautilus-clipboard", 0, "x-special/nautilus-clipboard\ncopy\n" + list + "\n"},
        {"application/x-kde-cutselection", 1, ""},
        {"image/bmp", 1, ""},
    };
    for (const Case& c : fileCases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(Read(c.target, out), c.status);
        if (c.status == 0) {
            EXPECT_EQ(out, c.content);
        }
    }

    // Empty text and an empty list change nothing.
    manager.copyText("");
    manager.copyFiles({});
    EXPECT_EQ(Read("text/uri-list", out), 0);
    EXPECT_EQ(out, list);
}

TEST_F(ClipboardManagerTest, LargeImageGoesOutIncrementally) {
    cl::Clipboard_Manager& manager = Start();
    const cl::Image image = Picture(3840, 2600, 4);  // 40 MB
    const std::vector<unsigned char> bmp = cl::EncodeBmp(image);
    manager.copyImage(image);
    std::string out;
    ASSERT_EQ(Read("TARGETS", out), 0);
    EXPECT_EQ(out, "image/bmp\n");
    ASSERT_EQ(Read("image/bmp", out), 0);
    ASSERT_EQ(out.size(), bmp.size());
    EXPECT_TRUE(std::memcmp(out.data(), bmp.data(), bmp.size()) == 0);
    // A second requestor gets it whole again.
    ASSERT_EQ(Read("image/bmp", out), 0);
    EXPECT_EQ(out.size(), bmp.size());
}

TEST_F(ClipboardManagerTest, OtherProgramsCopiesAreReceived) {
    Start();
    TempDir files;
    WriteFile(files / "a b.txt", "1");
    WriteFile(files / "é.txt", "2");
    const cl::Image picture = Picture(7, 5, 3);
    const std::vector<unsigned char> bmp = cl::EncodeBmp(picture);
    const std::string bigText(6 << 20, 'x');

    {
        auto xclip = Offer("UTF8_STRING", "one\r\ntwo\r");
        ASSERT_TRUE(reports_.WaitFor(1));
        EXPECT_EQ(reports_.texts.back(), "one\ntwo\r");
    }
    {
        auto xclip = Offer("image/bmp", std::string(bmp.begin(), bmp.end()));
        ASSERT_TRUE(reports_.WaitFor(2));
        ASSERT_EQ(reports_.images.size(), 1u);
        EXPECT_EQ(reports_.images[0].Width, 7);
        EXPECT_EQ(reports_.images[0].Height, 5);
    }
    {
        const std::string uris = "file://" + files.str() + "/a%20b.txt\r\nfile://" + files.str() + "/%C3%A9.txt\r\n";
        auto xclip = Offer("text/uri-list", uris);
        ASSERT_TRUE(reports_.WaitFor(6));
        const std::vector<std::string> expected = {"file:" + files.str() + "/a b.txt",
                                                   "file:" + files.str() + "/é.txt", "null", "files:2"};
        EXPECT_EQ(reports_.fileEvents, expected);
    }
    {
        auto xclip = Offer("UTF8_STRING", bigText);  // by INCR
        ASSERT_TRUE(reports_.WaitFor(7));
        EXPECT_EQ(reports_.texts.back().size(), bigText.size());
        EXPECT_EQ(reports_.texts.back(), bigText);
    }
}

TEST_F(ClipboardManagerTest, LosingOwnershipToAnotherProgram) {
    cl::Clipboard_Manager& manager = Start();
    manager.copyText("ours");
    std::string out;
    ASSERT_EQ(Read("UTF8_STRING", out), 0);
    EXPECT_EQ(out, "ours");
    // Our own ownership is no news: nothing is received.
    EXPECT_EQ(reports_.Count(), 0u);

    auto xclip = Offer("UTF8_STRING", "theirs");
    ASSERT_TRUE(reports_.WaitFor(1));
    EXPECT_EQ(reports_.texts, std::vector<std::string>{"theirs"});
    xclip->Kill();
    xclip->Wait();
    // Nothing of ours is offered any more.
    EXPECT_NE(Read("UTF8_STRING", out), 0);

    manager.copyText("ours again");
    ASSERT_EQ(Read("UTF8_STRING", out), 0);
    EXPECT_EQ(out, "ours again");
}

// Another program on CLIPBOARD, driven by the test: it offers the given targets, records every
// request and refuses each but TARGETS, or, when incremental, answers UTF8_STRING with the
// start of an incremental transfer that it never continues.
class ScriptedOwner {
public:
    ScriptedOwner(const std::string& display, std::vector<std::string> targets, bool incremental = false,
                  Time when = CurrentTime)
        : display_(XOpenDisplay(display.c_str())), targets_(std::move(targets)), incremental_(incremental) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, when);
        XFlush(display_);
    }
    ~ScriptedOwner() { XCloseDisplay(display_); }

    // Answers requests until done() holds; false after timeoutMs.
    template <class Done>
    bool ServeUntil(Done done, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (XPending(display_) == 0) {
                pollfd p = {ConnectionNumber(display_), POLLIN, 0};
                poll(&p, 1, 10);
                continue;
            }
            Handle();
        }
        return true;
    }
    // Answers every request the server has sent so far.
    void Drain() {
        XSync(display_, False);
        while (XPending(display_) > 0)
            Handle();
    }
    std::vector<std::string> requested;
    bool targetsTaken = false;  // the requestor has read the offered targets

private:
    void Handle() {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete &&
            event.xproperty.window == targetsRequestor_)
            targetsTaken = true;
        if (event.type != SelectionRequest)
            return;
        const XSelectionRequestEvent& r = event.xselectionrequest;
        char* name = XGetAtomName(display_, r.target);
        requested.push_back(name ? name : "");
        XFree(name);
        XEvent reply = {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.property = r.property;
        reply.xselection.time = r.time;
        if (requested.back() == "TARGETS") {
            std::vector<Atom> atoms;
            for (const std::string& t : targets_)
                atoms.push_back(XInternAtom(display_, t.c_str(), False));
            // The requestor deletes the property once it has read the list.
            targetsRequestor_ = r.requestor;
            XSelectInput(display_, r.requestor, PropertyChangeMask);
            XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        } else if (incremental_ && requested.back() == "UTF8_STRING") {
            const long size = 1000000;
            XChangeProperty(display_, r.requestor, r.property, XInternAtom(display_, "INCR", False), 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
            reply.xselection.property = None;
        }
        XSendEvent(display_, r.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Display* display_;
    Window window_ = 0;
    Window targetsRequestor_ = 0;
    std::vector<std::string> targets_;
    bool incremental_;
};

TEST_F(ClipboardManagerTest, TargetChoice) {
    Start();
    struct Case {
        std::vector<std::string> offered;
        std::vector<std::string> asked;  // after TARGETS
    } cases[] = {
        {{"image/png", "text/plain"}, {"text/plain"}},
        {{"text/plain", "text/uri-list"}, {"text/plain"}},
        {{"TIMESTAMP", "x-special/gnome-copied-files", "UTF8_STRING"}, {"x-special/gnome-copied-files"}},
        {{"image/bmp", "image/png"}, {"image/bmp"}},
        {{"image/png"}, {}},
        {{}, {}},
    };
    size_t texts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered.empty() ? "none" : c.offered[0]);
        ScriptedOwner owner(server_->name(), c.offered);
        // A chosen target is asked for right after the targets are read; the next copy must not
        // take CLIPBOARD before that request has reached this owner.
        ASSERT_TRUE(owner.ServeUntil([&] { return owner.targetsTaken && owner.requested.size() > c.asked.size(); }));
        // A target that should not be asked for would have been asked by the time a later copy
        // has been received.
        auto xclip = Offer("UTF8_STRING", "next");
        ASSERT_TRUE(reports_.WaitFor(++texts));
        owner.Drain();
        std::vector<std::string> expected = {"TARGETS"};
        expected.insert(expected.end(), c.asked.begin(), c.asked.end());
        EXPECT_EQ(owner.requested, expected);
    }
    EXPECT_EQ(reports_.Count(), texts);
}

// The time the server gives a property change on a window of the display: its present time.
Time ServerTime(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    const unsigned char byte = 0;
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, &byte, 1);
    XEvent event;
    do
        XNextEvent(display, &event);
    while (event.type != PropertyNotify);
    XCloseDisplay(display);
    return event.xproperty.time;
}

TEST_F(ClipboardManagerTest, OwnersThatCopyWithinOneTickAreBothRead) {
    Start();
    // The server's clock is coarse: two copies in a row in other programs may carry one time.
    const Time when = ServerTime(server_->name());
    ScriptedOwner first(server_->name(), {"image/png"}, false, when);
    ASSERT_TRUE(first.ServeUntil([&] { return first.targetsTaken; }));
    ScriptedOwner second(server_->name(), {"image/png"}, false, when);
    ASSERT_TRUE(second.ServeUntil([&] { return second.targetsTaken; }));
    EXPECT_EQ(second.requested, std::vector<std::string>{"TARGETS"});
}

TEST_F(ClipboardManagerTest, StalledIncrementalReceiveDeliversNothing) {
    cl::Clipboard_Manager& manager = Start(std::chrono::milliseconds(500));
    ScriptedOwner owner(server_->name(), {"UTF8_STRING"}, true);
    ASSERT_TRUE(owner.ServeUntil([&] { return owner.requested.size() == 2; }));
    // Copies from other threads while the receive waits are offered without a race.
    std::vector<std::thread> copiers;
    for (int i = 0; i < 4; ++i)
        copiers.emplace_back([&manager, i] {
            for (int j = 0; j < 20; ++j)
                manager.copyText("copy " + std::to_string(i));
        });
    for (auto& t : copiers)
        t.join();
    // Answered once the stalled receive is given up.
    std::string out;
    ASSERT_EQ(Read("UTF8_STRING", out), 0);
    EXPECT_EQ(out.rfind("copy ", 0), 0u);
    // The event thread lives on: the next copy elsewhere arrives, and it is the only report.
    auto xclip = Offer("UTF8_STRING", "later");
    ASSERT_TRUE(reports_.WaitFor(1));
    EXPECT_EQ(reports_.texts, std::vector<std::string>{"later"});
}

TEST_F(ClipboardManagerTest, DestructorEndsTheThreadPromptly) {
    Start().copyText("x");
    const auto start = std::chrono::steady_clock::now();
    manager_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// A callback holds the manager's last reference and lets it go (its owner let go of its own
// meanwhile, on another thread): the manager ends on its event thread, after that event, without
// waiting for itself, and the event thread ends.
TEST_F(ClipboardManagerTest, LastReferenceLetGoOnTheEventThread) {
    std::mutex lock;
    std::condition_variable changed;
    std::shared_ptr<cl::Clipboard_Manager> held;  // under lock
    long eventThread = 0;                          // under lock
    auto manager = std::make_shared<cl::Clipboard_Manager>();
    std::weak_ptr<cl::Clipboard_Manager> watch = manager;
    manager->onText = [&](const std::string&) {
        std::shared_ptr<cl::Clipboard_Manager> last;
        {
            std::lock_guard<std::mutex> guard(lock);
            last.swap(held);
            eventThread = kstest::ThreadId();
            changed.notify_all();
        }
        last.reset();
    };
    held = manager;
    manager->run();
    manager.reset();
    auto xclip = Offer("UTF8_STRING", "last words");
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kstest::Scaled(15000)),
                                     [&] { return eventThread != 0; }));
    }
    EXPECT_TRUE(kstest::Eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(kstest::Eventually(
        [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(eventThread)); }));
}

TEST(ClipboardConfigurationTest, SettersChainOverOneManager) {
    ScopedEnv env;
    env.Unset("DISPLAY");
    std::string seen;
    auto manager = cl::CreateClipboardConfiguration()
                       ->onText([&](const std::string& text) { seen = text; })
                       ->onImage(nullptr)
                       ->run();
    // Portal content goes to the same manager's callbacks, line ends unchanged.
    static_cast<cl::Clipboard_Manager&>(*manager).OnClipboardData("text/plain", {'a', '\r', '\n', 'b'});
    EXPECT_EQ(seen, "a\r\nb");
}

}  // namespace
