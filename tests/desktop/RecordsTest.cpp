/*
 * Checks the plain records that the capture code passes around: the monitor record, the conversion
 * between scaling and dpi, and the image view. The tests need no display server, since they build
 * each record from literal values and read it back through the accessors. Equality of monitor
 * records covers their raw bytes, so the tests also fix the record's size, its cleared state and
 * what lies behind a short name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "desktop/ScreenCapture.h"

namespace sc = TQ::Screen_Capture;

namespace {

TEST(MonitorRecord, DefaultRecordIsClearedWithUnknownIdentity) {
    sc::Monitor m;
    // Two names of 128 bytes and thirteen fields of four bytes add up to 308, which leaves no room
    // for padding that a byte-wise comparison would pick up.
    EXPECT_EQ(sizeof(m), 308u);
    EXPECT_EQ(m.Id, 0x7FFFFFFF);
    EXPECT_EQ(m.Index, 0x7FFFFFFF);
    EXPECT_EQ(m.Adapter, 0x7FFFFFFF);
    EXPECT_EQ(m.Scaling, 1.0f);
    sc::Monitor expected;
    std::memset(static_cast<void*>(&expected), 0, sizeof(expected));
    expected.Id = expected.Index = expected.Adapter = 0x7FFFFFFF;
    expected.Scaling = 1.0f;
    EXPECT_TRUE(m == expected);
}

TEST(MonitorRecord, CreateMonitorSetsEveryFieldAndStoresOriginals) {
    // Height comes before width in the argument list, so 600, 800 means a monitor 800 wide.
    // Swapped arguments would still compile.
    const sc::Monitor m = sc::CreateMonitor(1, 42, 600, 800, -10, 20, "Name", "Friendly", 90, 1.5f);
    EXPECT_EQ(sc::Index(m), 1);
    EXPECT_EQ(sc::Id(m), 42);
    EXPECT_EQ(sc::Adapter(m), 0x7FFFFFFF);
    EXPECT_EQ(sc::Height(m), 600);
    EXPECT_EQ(sc::Width(m), 800);
    EXPECT_EQ(sc::OffsetX(m), -10);
    EXPECT_EQ(sc::OffsetY(m), 20);
    EXPECT_EQ(m.OriginalHeight, 600);
    EXPECT_EQ(m.OriginalWidth, 800);
    EXPECT_EQ(m.OriginalOffsetX, -10);
    EXPECT_EQ(m.OriginalOffsetY, 20);
    EXPECT_STREQ(sc::Name(m), "Name");
    EXPECT_STREQ(sc::FriendlyName(m), "Friendly");
    EXPECT_EQ(m.Rotation, 90u);
    EXPECT_EQ(m.Scaling, 1.5f);

    // This overload takes the adapter as its third argument; the one above leaves it at the
    // unknown marker.
    const sc::Monitor withAdapter =
        sc::CreateMonitor(1, 42, 0, 600, 800, -10, 20, "Name", "Friendly", 90, 1.5f);
    EXPECT_EQ(withAdapter.Adapter, 0);
}

TEST(MonitorRecord, EqualityIsByteWise) {
    const sc::Monitor a = sc::CreateMonitor(0, 1, 600, 800, 0, 0, "Display 0", "Display 0", 0, 1.0f);
    const sc::Monitor b = sc::CreateMonitor(0, 1, 600, 800, 0, 0, "Display 0", "Display 0", 0, 1.0f);
    const sc::Monitor c = sc::CreateMonitor(0, 1, 600, 800, 0, 0, "Display 0", "Display 1", 0, 1.0f);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a != c);

    // A record that was once given a longer name and then a shorter one differs from a fresh one
    // by the bytes after the terminator: records are compared whole, as they travel.
    sc::Monitor reused = sc::CreateMonitor(0, 1, 600, 800, 0, 0, "Display 0 long", "Display 0", 0, 1.0f);
    // Writes the terminator at index 9 and leaves "long" in bytes 10 to 13.
    std::strcpy(reused.Name, "Display 0");
    EXPECT_FALSE(reused == a);

    sc::Monitor copy = a;
    EXPECT_TRUE(copy == a);
    copy.Width = 801;
    EXPECT_FALSE(copy == a);
}

TEST(MonitorRecord, NamesAreCutAt127Characters) {
    // One name is far over the limit and the other fits exactly, with its terminator in the last
    // byte.
    const std::string longName(300, 'n');
    const std::string exact(127, 'e');
    const sc::Monitor m = sc::CreateMonitor(0, 0, 1, 1, 0, 0, longName, exact, 0, 1.0f);
    EXPECT_EQ(std::string(sc::Name(m)), std::string(127, 'n'));
    EXPECT_EQ(m.Name[127], '\0');
    EXPECT_EQ(std::string(sc::FriendlyName(m)), exact);
    EXPECT_EQ(m.FriendlyName[127], '\0');
}

// Scaling is rounded down to quarters of 24 dpi each and capped at 3.0: 1.3 holds five quarters
// and gives 120. The way back does not go below 1.0, so 0.5 becomes 48 dpi but 48 dpi becomes 1.0.
TEST(ScalingAndDpi, ConvertsByQuarterSteps) {
    const struct {
        float scaling;
        int dpi;
    } toDpi[] = {{1.0f, 96},   {1.24f, 96}, {1.25f, 120}, {1.3f, 120}, {1.5f, 144},
                 {1.75f, 168}, {2.0f, 192}, {2.25f, 216}, {2.5f, 240}, {2.75f, 264},
                 {3.0f, 288},  {4.0f, 288}, {0.5f, 48},   {0.75f, 72}, {0.0f, 0}};
    for (const auto& c : toDpi)
        EXPECT_EQ(sc::ScalingToDpi(c.scaling), c.dpi) << c.scaling;

    const struct {
        int dpi;
        float scaling;
    } toScaling[] = {{96, 1.0f},  {100, 1.0f},  {0, 1.0f},   {120, 1.25f}, {144, 1.5f}, {168, 1.75f},
                     {192, 2.0f}, {216, 2.25f}, {240, 2.5f}, {264, 2.75f}, {288, 3.0f}, {48, 1.0f}};
    for (const auto& c : toScaling)
        EXPECT_EQ(sc::DpiToScaling(c.dpi), c.scaling) << c.dpi;
}

TEST(ImageView, AccessorsFollowBoundsAndRowDistance) {
    unsigned char pixels[3 * 40] = {};
    // Bounds are left, top, right, bottom: 7 - 2 gives 5 pixels, or 20 bytes, per row. Rows start
    // 40 bytes apart, so the second begins at 8 + 40 = 48.
    const sc::Image image = sc::CreateImage({2, 1, 7, 4}, 40, pixels + 8);
    EXPECT_TRUE(sc::IsContiguous(image));
    EXPECT_EQ(sc::Left(image), 2);
    EXPECT_EQ(sc::Top(image), 1);
    EXPECT_EQ(sc::Width(image), 5);
    EXPECT_EQ(sc::Height(image), 3);
    EXPECT_EQ(sc::RowBytes(image), 20);
    EXPECT_EQ(sc::FirstRow(image), pixels + 8);
    EXPECT_EQ(sc::NextRow(image, sc::FirstRow(image)), pixels + 48);
}

}  // namespace
