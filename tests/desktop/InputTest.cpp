/*
 * Checks the key translation tables directly, then injects key, button, scroll and motion events
 * into an Xvfb and compares what arrives there with fixed lists. The fixture points DISPLAY at its
 * own server and opens a focused window before a test injects anything. Key, button and scroll
 * tests end each batch with an Escape press and release, which marks where reading stops, so a
 * dropped event shows up as a gap in the list. The last test injects with no display set at all.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/Input.h"
#include "tests/desktop/Servers.h"

using desktoptest::ScopedEnv;
using desktoptest::XServer;

namespace {

TEST(KeyTables, ListedUsagesOnlyAndInverseWithEvdevCodes) {
    // Usages without a keycode: 0x00-0x03, 0x32, 0x64-0x67, 0x74, 0x77-0xDF, 0xE8-0xFF.
    std::set<int> unmapped = {0x32, 0x74};
    for (int u = 0x00; u <= 0x03; ++u)
        unmapped.insert(u);
    for (int u = 0x64; u <= 0x67; ++u)
        unmapped.insert(u);
    for (int u = 0x77; u <= 0xDF; ++u)
        unmapped.insert(u);
    for (int u = 0xE8; u <= 0xFF; ++u)
        unmapped.insert(u);

    // Gathers the keycodes that usages map to: a failed insert exposes two usages sharing one, and
    // the loop below uses the set to tell which keycodes must have no usage.
    std::set<int> keycodes;
    for (int u = 0; u < 256; ++u) {
        const uint8_t k = HidToX11Keycode(static_cast<uint8_t>(u));
        if (unmapped.count(u)) {
            EXPECT_EQ(k, 255) << "usage " << u;
            continue;
        }
        ASSERT_NE(k, 255) << "usage " << u;
        EXPECT_TRUE(keycodes.insert(k).second) << "keycode " << int(k) << " used twice";
        EXPECT_EQ(X11KeycodeToHid(k), u) << "keycode " << int(k);
        EXPECT_NE(X11KeycodeToEvdev(k), 255) << "keycode " << int(k);
    }
    // The viewer's two extra keys; every other keycode has no usage.
    for (int k = 0; k < 256; ++k) {
        // 94 and 125 are one-way: they translate to usages 0x64 and 0x67, which the first loop
        // requires to have no keycode.
        if (!keycodes.count(k) && k != 94 && k != 125) {
            EXPECT_EQ(X11KeycodeToHid(static_cast<uint8_t>(k)), 255) << "keycode " << k;
        }
    }
}

TEST(KeyTables, KnownKeys) {
    const struct {
        uint8_t usage, keycode;
    } keys[] = {{0x04, 38},  {0x19, 55},  {0x1D, 52},  {0x1E, 10},  {0x27, 19},  {0x28, 36},
                {0x2C, 65},  {0x31, 51},  {0x33, 47},  {0x39, 66},  {0x3A, 67},  {0x43, 76},
                {0x44, 95},  {0x46, 107}, {0x48, 127}, {0x4E, 117}, {0x4F, 114}, {0x52, 111},
                {0x53, 77},  {0x58, 104}, {0x59, 87},  {0x62, 90},  {0x63, 91},  {0x68, 191},
                {0x73, 202}, {0x75, 146}, {0x76, 135}, {0xE0, 37},  {0xE3, 133}, {0xE7, 134}};
    for (const auto& k : keys)
        EXPECT_EQ(HidToX11Keycode(k.usage), k.keycode) << "usage " << int(k.usage);

    EXPECT_EQ(X11KeycodeToHid(94), 0x64);
    EXPECT_EQ(X11KeycodeToHid(125), 0x67);

    // Most codes are the keycode minus 8, as 38 gives 30. The exceptions are 135, which gives 139,
    // and 94, which gives 100 just as 108 does. 255 means there is no evdev code.
    const struct {
        uint8_t keycode, evdev;
    } evdev[] = {{9, 1},     {38, 30},   {91, 83},   {94, 100},  {95, 87},   {96, 88},   {104, 96},
                 {108, 100}, {110, 102}, {119, 111}, {125, 117}, {127, 119}, {133, 125}, {134, 126},
                 {135, 139}, {146, 138}, {191, 183}, {202, 194}, {8, 255},   {92, 255},  {93, 255},
                 {97, 255},  {103, 255}, {109, 255}, {120, 255}, {124, 255}, {126, 255}, {128, 255},
                 {132, 255}, {136, 255}, {190, 255}, {203, 255}};
    for (const auto& e : evdev)
        EXPECT_EQ(X11KeycodeToEvdev(e.keycode), e.evdev) << "keycode " << int(e.keycode);
}

// Injection into an Xvfb, seen by a full-screen window that has the focus.
class XTestInjection : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        env.Set("DISPLAY", x.name());
        env.Unset("WAYLAND_DISPLAY");
        // Motion is not selected, so pointer moves never appear in the event list.
        window = x.FocusedWindow(KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
        ASSERT_NE(window, 0ul);
    }

    // Key and button events up to the release of Escape, which the caller injects last.
    std::vector<std::string> EventsUntilEscape() {
        // Usage 0x29 is Escape. Its own events are left out of the returned list, so a test must
        // not inject it as input.
        InjectKeyEvent({1, 0x29});
        InjectKeyEvent({0, 0x29});
        return x.EventsUntilEscape();
    }

    // gtest builds the fixture anew for each test, so held keys and the pointer position don't
    // carry over.
    XServer x;
    ScopedEnv env;
    Window window = 0;
};

TEST_F(XTestInjection, KeysArriveAsX11Keycodes) {
    InjectKeyEvent({1, 255});  // what the viewer sends for a key without a usage
    InjectKeyEvent({1, 0x04});
    InjectKeyEvent({0, 0x04});
    InjectKeyEvent({1, 0x64});  // no keycode on this side
    InjectKeyEvent({2, 0x19});  // any non-zero value presses
    InjectKeyEvent({0, 0x19});
    InjectKeyEvent({1, 0xE1});
    InjectKeyEvent({0, 0xE1});
    EXPECT_EQ(EventsUntilEscape(),
              (std::vector<std::string>{"key+38", "key-38", "key+55", "key-55", "key+50", "key-50"}));
}

TEST_F(XTestInjection, ButtonsArriveAsX11Buttons) {
    // Buttons 0 to 2 arrive as 1 to 3, 3 as 9 and 4 as 8. Button 5 has no counterpart and leaves
    // no event.
    for (uint8_t button = 0; button <= 5; ++button) {
        InjectButtonEvent({2, button});  // any non-zero action presses
        InjectButtonEvent({0, button});
    }
    EXPECT_EQ(EventsUntilEscape(),
              (std::vector<std::string>{"button+1", "button-1", "button+2", "button-2", "button+3",
                                        "button-3", "button+9", "button-9", "button+8", "button-8"}));
}

TEST_F(XTestInjection, ScrollClicksAreCappedAtFivePerAxis) {
    // Positive vertical clicks button 4 and negative 5; positive horizontal clicks 7 and negative
    // 6. A vertical 7 is cut to five clicks. INT32_MIN has no positive int32_t counterpart, so it
    // tests the cap where plain negation would overflow.
    const struct {
        InputScrollEvent scroll;
        std::vector<std::string> clicks;
    } cases[] = {
        {{0, 7}, {"4", "4", "4", "4", "4"}},         {{0, -1}, {"5"}}, {{2, 0}, {"7", "7"}},
        {{-3, 2}, {"4", "4", "6", "6", "6"}},  // vertical first
        {{0, INT32_MIN}, {"5", "5", "5", "5", "5"}}, {{0, 0}, {}},
    };
    for (const auto& c : cases) {
        InjectScrollEvent(c.scroll);
        std::vector<std::string> expected;
        for (const std::string& b : c.clicks) {
            expected.push_back("button+" + b);
            expected.push_back("button-" + b);
        }
        // Reading up to Escape also empties the queue, so one case's clicks can't leak into the
        // next.
        EXPECT_EQ(EventsUntilEscape(), expected) << c.scroll.horizontal << "," << c.scroll.vertical;
    }
}

TEST_F(XTestInjection, AbsoluteMotionMovesThePointer) {
    for (const InputMotionEvent& to : {InputMotionEvent{300, 200}, InputMotionEvent{1439, 0}}) {
        InjectAbsoluteMotion(to);
        std::string out;
        ASSERT_EQ(x.Run({"xdotool", "getmouselocation"}, &out), 0);
        // xdotool prints the screen and window after the position, so the text is cut before "
        // screen", leaving for example "x:300 y:200".
        EXPECT_EQ(out.substr(0, out.find(" screen")),
                  "x:" + std::to_string(to.x) + " y:" + std::to_string(to.y));
    }
}

// Nothing can be observed here, so the test passes if every call returns without crashing.
TEST(InjectionWithoutDisplay, EventsAreDropped) {
    ScopedEnv env;
    env.Unset("DISPLAY");
    env.Unset("WAYLAND_DISPLAY");
    InjectKeyEvent({1, 0x04});
    InjectKeyEvent({0, 0x04});
    InjectButtonEvent({1, 0});
    InjectButtonEvent({0, 0});
    InjectScrollEvent({3, -3});
    InjectAbsoluteMotion({10, 10});
    SUCCEED();
}

}  // namespace
