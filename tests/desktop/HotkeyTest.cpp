// Global hotkeys on an Xvfb of the test program, with Qt on its xcb platform. The test program's
// own X connection is the "other client": it tries the same grabs and must be refused while a
// hotkey holds them.

// GIO before Qt: its headers use "signals" as a name, which Qt makes a keyword.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/QHotkey.h"
#include "desktop/QHotkeyPrivate.h"
// After Qt: Xlib's macros (Status, None...) break Qt's headers.
#include "tests/desktop/PortalHarness.h"
#include "tests/desktop/Servers.h"
#include "tests/support/Slowdown.h"

#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

desktoptest::XServer* gServer = nullptr;

// One X server and one QGuiApplication for the whole program: Qt connects to its display once.
class HotkeyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server_.reset(new desktoptest::XServer());
        ASSERT_TRUE(server_->ok());
        gServer = server_.get();
        env_.Set("DISPLAY", server_->name());
        env_.Set("QT_QPA_PLATFORM", "xcb");
        // A portal scenario's child keeps the session its parent made for it (private bus, a
        // Wayland session with Qt on XWayland); everything else runs as a plain X11 session
        // without a session bus.
        if (!portaltest::InChild()) {
            env_.Unset("WAYLAND_DISPLAY");
            env_.Unset("XDG_SESSION_TYPE");
            env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ks-no-bus");
        }
        runtime_.reset(new desktoptest::RuntimeDir());
        env_.Set("XDG_RUNTIME_DIR", runtime_->str());
        app_.reset(new QGuiApplication(argc_, argv_));
    }
    void TearDown() override {
        app_.reset();
        runtime_.reset();
        gServer = nullptr;
        server_.reset();
    }

private:
    int argc_ = 1;
    char name_[16] = "hotkey_tests";
    char* argv_[2] = {name_, nullptr};
    desktoptest::ScopedEnv env_;
    std::unique_ptr<desktoptest::XServer> server_;
    std::unique_ptr<desktoptest::RuntimeDir> runtime_;
    std::unique_ptr<QGuiApplication> app_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HotkeyEnvironment);

// Runs Qt's event loop until pred holds; false after timeoutMs, grown by the build's slowdown.
template <class Pred>
bool Pump(Pred pred, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kstest::Scaled(timeoutMs));
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs Qt's event loop for a while (for things that must NOT happen).
void PumpFor(int ms) {
    Pump([] { return false; }, ms);
}

// The X error code of each of the four grabs (plain, NumLock, CapsLock, both) that the test's
// own client tries; 0 where it succeeded (that grab is undone at once).
int gLastError = 0;
int CatchError(Display*, XErrorEvent* event) {
    gLastError = event->error_code;
    return 0;
}

std::vector<int> TryGrabs(unsigned keycode, unsigned modifiers) {
    Display* display = gServer->display();
    XErrorHandler previous = XSetErrorHandler(CatchError);
    std::vector<int> codes;
    for (unsigned special : {0u, unsigned(Mod2Mask), unsigned(LockMask), unsigned(Mod2Mask | LockMask)}) {
        gLastError = 0;
        XGrabKey(display, keycode, modifiers | special, DefaultRootWindow(display), True, GrabModeAsync,
                 GrabModeAsync);
        XSync(display, False);
        codes.push_back(gLastError);
        if (gLastError == 0) {
            XUngrabKey(display, keycode, modifiers | special, DefaultRootWindow(display));
            XSync(display, False);
        }
    }
    XSetErrorHandler(previous);
    return codes;
}

unsigned KeycodeOf(const char* keysymName) {
    return XKeysymToKeycode(gServer->display(), XStringToKeysym(keysymName));
}

const unsigned kCtrlAlt = ControlMask | Mod1Mask;
const std::vector<int> kAllRefused = {BadAccess, BadAccess, BadAccess, BadAccess};
const std::vector<int> kAllFree = {0, 0, 0, 0};

// Collects the warnings of the category "QHotkey" while it exists.
class WarningCapture {
public:
    WarningCapture() {
        instance_ = this;
        previous_ = qInstallMessageHandler(&WarningCapture::Handle);
    }
    ~WarningCapture() {
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg && context.category && std::string(context.category) == "QHotkey") {
            std::lock_guard<std::mutex> lock(instance_->mutex_);
            instance_->lines_.push_back(text.toStdString());
        }
    }
    static WarningCapture* instance_;
    QtMessageHandler previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
WarningCapture* WarningCapture::instance_ = nullptr;

// Counts a hotkey's signals while it exists.
struct Counter {
    explicit Counter(QHotkey& hotkey) {
        connections = {
            QObject::connect(&hotkey, &QHotkey::activated, [this] { ++activated; }),
            QObject::connect(&hotkey, &QHotkey::released, [this] { ++released; }),
            QObject::connect(&hotkey, &QHotkey::registeredChanged,
                             [this](bool on) { changes.push_back(on); }),
        };
    }
    ~Counter() {
        for (const auto& c : connections)
            QObject::disconnect(c);
    }
    int activated = 0;
    int released = 0;
    std::vector<bool> changes;
    std::vector<QMetaObject::Connection> connections;
};

// Hands a key event to the back-end's native event filter as the xcb platform does.
void Feed(bool press, unsigned keycode, unsigned state, uint32_t time) {
    xcb_key_press_event_t event{};
    event.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    event.detail = static_cast<uint8_t>(keycode);
    event.state = static_cast<uint16_t>(state);
    event.time = time;
    long result = 0;
    QAbstractNativeEventFilter* filter = QHotkeyPrivate::instance();
    filter->nativeEventFilter("xcb_generic_event_t", &event, &result);
}

}  // namespace

TEST(HotkeyTest, RegisteringGrabsFourVariantsAndSharedShortcutIsReleasedWithTheLast) {
    const unsigned t = KeycodeOf("t");
    ASSERT_EQ(TryGrabs(t, kCtrlAlt), kAllFree);

    auto first = std::make_unique<QHotkey>();
    Counter counter(*first);
    ASSERT_TRUE(first->setShortcut(QKeySequence("Ctrl+Alt+T"), true));
    EXPECT_TRUE(first->isRegistered());
    EXPECT_TRUE(first->property("registered").toBool());
    EXPECT_EQ(counter.changes, std::vector<bool>{true});
    EXPECT_EQ(first->currentNativeShortcut(), QHotkey::NativeShortcut(t, kCtrlAlt));
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllRefused);

    auto second = std::make_unique<QHotkey>();
    ASSERT_TRUE(second->setShortcut(Qt::Key_T, Qt::ControlModifier | Qt::AltModifier, true));
    first.reset();
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllRefused) << "the second hotkey still needs the grab";
    second.reset();
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllFree);
}

TEST(HotkeyTest, KeyPressFromXTestActivatesAndReleases) {
    QHotkey hotkey;
    Counter counter(hotkey);
    ASSERT_TRUE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+T"), true));

    ASSERT_EQ(gServer->Run({"xdotool", "key", "ctrl+alt+t"}), 0);
    EXPECT_TRUE(Pump([&] { return counter.activated == 1; }));

    // Held down: one activated, and one released when the key goes up while the modifiers are
    // still held. The server's key repeat is off here: on a busy machine a repeat's press can
    // reach us more than the 50 ms release wait after its release, which then rightly counts as
    // a release; the folding of repeats is checked on exact event sequences below.
    ASSERT_EQ(gServer->Run({"xset", "r", "off"}), 0);
    ASSERT_EQ(gServer->Run({"xdotool", "keydown", "ctrl+alt+t"}), 0);
    ASSERT_TRUE(Pump([&] { return counter.activated == 2; }));
    PumpFor(1200);
    ASSERT_EQ(gServer->Run({"xdotool", "keyup", "t"}), 0);
    ASSERT_EQ(gServer->Run({"xset", "r", "on"}), 0);
    EXPECT_TRUE(Pump([&] { return counter.released == 1; }));
    ASSERT_EQ(gServer->Run({"xdotool", "keyup", "ctrl+alt"}), 0);
    PumpFor(200);
    EXPECT_EQ(counter.activated, 2);
    EXPECT_EQ(counter.released, 1);
}

// The filter's rules on exact event sequences: a press sharing its time stamp with the release
// before it is a repeat; a release counts once 50 ms pass without another key event.
TEST(HotkeyTest, RepeatsAreFoldedAndReleaseWaitsForQuiet) {
    const unsigned t = KeycodeOf("t");
    QHotkey hotkey;
    Counter counter(hotkey);
    ASSERT_TRUE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+T"), true));

    struct Step {
        bool press;
        uint32_t time;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        unsigned state;  // modifier state of the events, with NumLock and CapsLock bits
    } cases[] = {
        {"single", {{true, 1000}, {false, 1100}}, kCtrlAlt},
        {"repeats",
         {{true, 2000}, {false, 2700}, {true, 2700}, {false, 2740}, {true, 2740}, {false, 2900}},
         kCtrlAlt},
        {"numlock and capslock", {{true, 3000}, {false, 3100}}, kCtrlAlt | Mod2Mask | LockMask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        counter.activated = counter.released = 0;
        Clock::time_point lastRelease;
        for (const auto& s : c.steps) {
            Feed(s.press, t, c.state, s.time);
            if (!s.press)
                lastRelease = Clock::now();
        }
        ASSERT_TRUE(Pump([&] { return counter.released == 1; }));
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastRelease).count(),
                  45);
        PumpFor(100);
        EXPECT_EQ(counter.activated, 1);
        EXPECT_EQ(counter.released, 1);
    }

    // Another modifier state is another shortcut.
    counter.activated = counter.released = 0;
    Feed(true, t, ControlMask, 4000);
    Feed(false, t, ControlMask, 4050);
    PumpFor(150);
    EXPECT_EQ(counter.activated, 0);
    EXPECT_EQ(counter.released, 0);
}

TEST(HotkeyTest, SequenceOfTwoChordsUsesTheFirstAndWarns) {
    WarningCapture warnings;
    QHotkey hotkey;
    ASSERT_TRUE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+T, Ctrl+B"), true));
    EXPECT_EQ(hotkey.shortcut(), QKeySequence("Ctrl+Alt+T"));
    EXPECT_EQ(warnings.Lines(),
              std::vector<std::string>{
                  "Keysequences with multiple shortcuts are not allowed! Only the first shortcut "
                  "will be used!"});
    EXPECT_EQ(TryGrabs(KeycodeOf("t"), kCtrlAlt), kAllRefused);
}

TEST(HotkeyTest, ChangingARegisteredShortcutNeedsAutoRegister) {
    const unsigned t = KeycodeOf("t");
    const unsigned u = KeycodeOf("u");
    QHotkey hotkey;
    ASSERT_TRUE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+T"), true));

    EXPECT_FALSE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+U")));
    EXPECT_FALSE(hotkey.setNativeShortcut(QHotkey::NativeShortcut(u, kCtrlAlt)));
    EXPECT_EQ(hotkey.shortcut(), QKeySequence("Ctrl+Alt+T"));
    EXPECT_TRUE(hotkey.isRegistered());
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllRefused);

    EXPECT_TRUE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+U"), true));
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllFree);
    EXPECT_EQ(TryGrabs(u, kCtrlAlt), kAllRefused);

    // In X terms: no Qt key is known then.
    EXPECT_TRUE(hotkey.setNativeShortcut(QHotkey::NativeShortcut(t, kCtrlAlt), true));
    EXPECT_EQ(hotkey.keyCode(), Qt::Key_unknown);
    EXPECT_TRUE(hotkey.shortcut().isEmpty());
    EXPECT_EQ(TryGrabs(u, kCtrlAlt), kAllFree);
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllRefused);

    EXPECT_TRUE(hotkey.setRegistered(false));
    EXPECT_FALSE(hotkey.isRegistered());
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllFree);
    EXPECT_TRUE(hotkey.setRegistered(true));
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllRefused);
    EXPECT_TRUE(hotkey.resetShortcut());
    EXPECT_FALSE(hotkey.isRegistered());
    EXPECT_FALSE(hotkey.currentNativeShortcut().isValid());
    EXPECT_FALSE(hotkey.setRegistered(true)) << "nothing to register";
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllFree);
}

TEST(HotkeyTest, GrabHeldByAnotherClientFailsAndLeavesNothingGrabbed) {
    const unsigned y = KeycodeOf("y");
    Display* other = gServer->display();
    XGrabKey(other, y, kCtrlAlt | LockMask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    WarningCapture warnings;
    QHotkey hotkey;
    Counter counter(hotkey);
    EXPECT_FALSE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+Y"), true));
    EXPECT_FALSE(hotkey.isRegistered());
    EXPECT_TRUE(counter.changes.empty());
    const auto lines = warnings.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Failed to register Ctrl+Alt+Y. Error: BadAccess", 0), 0u) << lines[0];

    XUngrabKey(other, y, kCtrlAlt | LockMask, DefaultRootWindow(other));
    XSync(other, False);
    EXPECT_EQ(TryGrabs(y, kCtrlAlt), kAllFree);
}

TEST(HotkeyTest, KeysAndModifiersMapToXTerms) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* keysym;
        unsigned mask;
    } cases[] = {
        {Qt::Key_MediaPrevious, Qt::NoModifier, "XF86AudioPrev", 0},
        {Qt::Key_MediaLast, Qt::NoModifier, "XF86AudioPrev", 0},
        {Qt::Key_MediaNext, Qt::NoModifier, "XF86AudioNext", 0},
        {Qt::Key_MediaPlay, Qt::NoModifier, "XF86AudioPlay", 0},
        {Qt::Key_MediaPause, Qt::NoModifier, "XF86AudioPlay", 0},
        {Qt::Key_MediaTogglePlayPause, Qt::NoModifier, "XF86AudioPlay", 0},
        {Qt::Key_MediaRecord, Qt::NoModifier, "XF86AudioRecord", 0},
        {Qt::Key_MediaStop, Qt::NoModifier, "XF86AudioStop", 0},
        {Qt::Key_F5, Qt::ShiftModifier, "F5", ShiftMask},
        {Qt::Key_Space, Qt::MetaModifier, "space", Mod4Mask},
        {Qt::Key_A, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier, "a",
         ControlMask | Mod1Mask | ShiftMask | Mod4Mask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        QHotkey hotkey;
        ASSERT_TRUE(hotkey.setShortcut(c.key, c.modifiers));
        EXPECT_FALSE(hotkey.isRegistered());
        EXPECT_EQ(hotkey.currentNativeShortcut(), QHotkey::NativeShortcut(KeycodeOf(c.keysym), c.mask));
    }

    WarningCapture warnings;
    QHotkey hotkey;
    EXPECT_FALSE(hotkey.setShortcut(Qt::Key_Launch0, Qt::ControlModifier, true));
    EXPECT_EQ(hotkey.keyCode(), Qt::Key_unknown);
    EXPECT_FALSE(hotkey.currentNativeShortcut().isValid());
    const auto lines = warnings.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Unable to map shortcut to native keys. Key: Qt::Key_Launch0 Modifiers:", 0), 0u)
        << lines[0];
}

// From another thread, registration runs on the back-end's thread as a blocking queued call.
TEST(HotkeyTest, RegistrationFromAnotherThread) {
    const unsigned t = KeycodeOf("t");
    QHotkey hotkey;
    Counter counter(hotkey);
    std::atomic<bool> done{false};
    bool registered = false;
    bool mapped = false;
    std::thread worker([&] {
        mapped = hotkey.setShortcut(QKeySequence("Ctrl+Alt+T"));
        registered = mapped && hotkey.setRegistered(true);
        done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(mapped);
    EXPECT_TRUE(registered);
    EXPECT_EQ(hotkey.currentNativeShortcut(), QHotkey::NativeShortcut(t, kCtrlAlt));
    EXPECT_EQ(TryGrabs(t, kCtrlAlt), kAllRefused);
    EXPECT_TRUE(Pump([&] { return counter.changes == std::vector<bool>{true}; }));
}

// The portal path: Qt on the X server inside a Wayland session, the portal stand-in on a private
// bus. Each scenario runs in a child process of its own (the back-end is process-wide).
TEST(HotkeyPortal, ShortcutIsBoundOnceTheSessionOpensAndSignalsDriveIt) {
    if (portaltest::InChild()) {
        portaltest::Child child;
        QHotkey hotkey;
        Counter counter(hotkey);
        // The session is not open yet: the key is grabbed on the X server meanwhile.
        ASSERT_TRUE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+T"), true, "Disconnect"));
        EXPECT_EQ(TryGrabs(KeycodeOf("t"), kCtrlAlt), kAllRefused);
        ASSERT_TRUE(Pump([&] { return child.CallsOf("CreateSession").size() == 1; }));
        EXPECT_TRUE(child.CallsOf("BindShortcuts").empty());

        child.Send("Release", g_variant_new("(s)", "CreateSession"));
        ASSERT_TRUE(Pump([&] { return child.CallsOf("BindShortcuts").size() == 1; }));

        child.Send("EmitShortcut", g_variant_new("(sst)", "Activated", "CTRL+ALT+t", guint64(0x100001388)));
        EXPECT_TRUE(Pump([&] { return counter.activated == 1; }));
        child.Send("EmitShortcut", g_variant_new("(sst)", "Deactivated", "CTRL+ALT+t", guint64(0x1000013ec)));
        EXPECT_TRUE(Pump([&] { return counter.released == 1; }));
        child.Send("EmitShortcut", g_variant_new("(sst)", "Activated", "CTRL+ALT+x", guint64(7000)));
        child.Send("EmitShortcut", g_variant_new("(sst)", "Activated", "CTRL+ALT+T", guint64(7100)));
        PumpFor(200);
        EXPECT_EQ(counter.activated, 1);
        EXPECT_EQ(counter.released, 1);
        return;  // the session is closed when the back-end goes at exit
    }
    const portaltest::Outcome o = portaltest::RunScenario(R"({"steps": {"CreateSession": {"hold": true}}})");
    ASSERT_EQ(o.status, 0) << o.output;
    std::string session;
    const Json::Value* bind = nullptr;
    bool closed = false;
    for (const Json::Value& call : o.calls) {
        if (call["method"].asString() == "CreateSession") {
            EXPECT_EQ(call["iface"].asString(), "GlobalShortcuts");
            session = "/org/freedesktop/portal/desktop/session/" +
                      call["sender"].asString().substr(1).replace(1, 1, "_") + "/" +
                      call["args"][0]["session_handle_token"].asString();
        }
        if (call["method"].asString() == "BindShortcuts")
            bind = &call;
        if (call["method"].asString() == "Close" && call["iface"].asString() == "Session")
            closed = call["path"].asString() == session;
    }
    ASSERT_NE(bind, nullptr) << o.output;
    const Json::Value& args = (*bind)["args"];
    EXPECT_EQ(args[0].asString(), session);
    ASSERT_EQ(args[1].size(), 1u);
    EXPECT_EQ(args[1][0][0].asString(), "CTRL+ALT+t");
    EXPECT_EQ(args[1][0][1]["description"].asString(), "Disconnect");
    EXPECT_EQ(args[1][0][1]["preferred_trigger"].asString(), "CTRL+ALT+t");
    EXPECT_EQ(args[2].asString(), "");
    EXPECT_EQ(args[3]["handle_token"].asString().rfind("ks", 0), 0u);
    EXPECT_TRUE(closed) << "the session is closed at exit";
}

// Denials are reported in the log; the X grab made at registration keeps serving.
TEST(HotkeyPortal, DenialsAreReportedAndTheGrabServes) {
    struct Denial {
        const char* script;
        const char* text;
        size_t binds;
    };
    static const Denial kDenials[] = {
        {R"({"steps": {"CreateSession": {"code": 1}}})", "Global shortcuts session denied or cancelled", 0},
        {R"({"steps": {"BindShortcuts": {"code": 2}}})", "Bind shortcut denied or cancelled by user", 1},
    };
    if (portaltest::InChild()) {
        const Denial& c = kDenials[portaltest::Case()];
        portaltest::Child child;
        QHotkey hotkey;
        ASSERT_TRUE(hotkey.setShortcut(QKeySequence("Ctrl+Alt+T"), true));
        portaltest::Child::Settle();
        EXPECT_TRUE(hotkey.isRegistered());
        EXPECT_EQ(TryGrabs(KeycodeOf("t"), kCtrlAlt), kAllRefused);
        EXPECT_EQ(child.CallsOf("BindShortcuts").size(), c.binds);
        return;
    }
    for (size_t i = 0; i < std::size(kDenials); ++i) {
        SCOPED_TRACE(kDenials[i].script);
        const portaltest::Outcome o = portaltest::RunScenario(kDenials[i].script, static_cast<int>(i));
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_NE(o.output.find(kDenials[i].text), std::string::npos) << o.output;
    }
}
