/*
 * Checks that the PipeWire client library is loaded at run time as a whole or not at all, and how
 * its version text is read. The loading tests share the function table behind PipeWire(): a good
 * library fills it, while a refused one must leave it as it was. Failed loads are judged by the
 * return value and by the log lines that LogCapture gathered. The version test needs no library,
 * as it passes text straight to the parser.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "desktop/PipeWire.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(PipeWireLoader, RealLibraryLoadsWhole) {
    ASSERT_TRUE(LoadPipeWire("libpipewire-0.3.so.0"));
    const PipeWireFunctions& pw = PipeWire();
    // Walks the struct as an array of pointers, so an entry added later is checked too; this holds
    // only while its members are all of pointer size.
    const void* const* entries = reinterpret_cast<const void* const*>(&pw);
    for (size_t i = 0; i < sizeof(pw) / sizeof(void*); ++i)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
    // The library answers through the table.
    EXPECT_TRUE(VersionAtLeast(ParsePipeWireVersion(pw.get_library_version()), {0, 3, 0}));
}

TEST(PipeWireLoader, LibraryMissingAnEntryIsRefusedAndClosed) {
    // A copy, not a reference: the comparisons at the end would otherwise hold the table against
    // itself.
    const PipeWireFunctions before = PipeWire();
    kstest::LogCapture log;
    EXPECT_FALSE(LoadPipeWire(KS_PIPEWIRE_STUB));
    const std::string line = "Symbol pw_proxy_destroyload failed, dlerror():";
    const std::string text = log.All();
    EXPECT_EQ(log.Count("load failed"), 1u) << text;
    ASSERT_TRUE(log.Contains(line, orvandel::Core::Logging::kError)) << text;
    const size_t at = text.find(line);
    // The loader's text follows.
    EXPECT_NE(text.find("pw_proxy_destroy", at + line.size()), std::string::npos) << text;
    // With RTLD_NOLOAD, dlopen gives a handle only for a library that is already resident, so null
    // shows that the refused one was closed again.
    EXPECT_EQ(dlopen(KS_PIPEWIRE_STUB, RTLD_LAZY | RTLD_NOLOAD), nullptr);
    // Whatever was loaded before stays.
    EXPECT_EQ(PipeWire().init, before.init);
    EXPECT_EQ(PipeWire().proxy_destroy, before.proxy_destroy);
}

TEST(PipeWireLoader, MissingLibraryIsReported) {
    kstest::LogCapture log;
    EXPECT_FALSE(LoadPipeWire("libks-missing-pipewire.so.0"));
    const std::string text = log.All();
    const std::string failed = "dlopen(libks-missing-pipewire.so.0) failed.";
    const std::string reason = "dlerror(): libks-missing-pipewire.so.0: cannot open shared object file";
    EXPECT_TRUE(log.Contains(failed, orvandel::Core::Logging::kError)) << text;
    EXPECT_TRUE(log.Contains(reason, orvandel::Core::Logging::kError)) << text;
    EXPECT_LT(text.find(failed), text.find(reason)) << text;
}

TEST(PipeWireVersions, ThreeDecimalPartsOrUnknown) {
    // An empty version means unknown. 4294967295 still fits a 32-bit part, while 4294967296 is one
    // too many and makes the whole text unknown.
    const struct {
        const char* text;
        PipeWireVersion version;
        bool atLeast0362;
    } cases[] = {
        {"0.3.65", {0, 3, 65}, true},
        {"0.3.62", {0, 3, 62}, true},
        {"0.3.61", {0, 3, 61}, false},
        {"0.4.0", {0, 4, 0}, true},
        {"1.0.0", {1, 0, 0}, true},
        {"0.2.99", {0, 2, 99}, false},
        {"1.2", {}, false},
        {"0.3", {}, false},
        {"x.y.z", {}, false},
        {"1.2.3.4", {}, false},
        {"", {}, false},
        {"0..1", {}, false},
        {"-1.2.3", {}, false},
        {"0.3.65-rc1", {}, false},
        {"4294967296.0.0", {}, false},
        {"4294967295.0.0", {4294967295u, 0, 0}, true},
    };
    for (const auto& c : cases) {
        const PipeWireVersion v = ParsePipeWireVersion(c.text);
        EXPECT_EQ(v.major, c.version.major) << c.text;
        EXPECT_EQ(v.minor, c.version.minor) << c.text;
        EXPECT_EQ(v.micro, c.version.micro) << c.text;
        EXPECT_EQ(VersionAtLeast(v, {0, 3, 62}), c.atLeast0362) << c.text;
    }
    EXPECT_FALSE(VersionAtLeast({}, {0, 0, 0}));  // unknown is never at least anything
}

}  // namespace
