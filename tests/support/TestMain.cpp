// Shared main of the test programs. Every test process gets a fresh root for the data and log
// directories (KS_DATA_ROOT), so no test ever writes to /etc, /var/log or the real home, even
// when a test program is run by hand as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

// Leak reports of third-party libraries that keep objects until process exit; read by
// LeakSanitizer in address-sanitizer builds, unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"   // Qt's offscreen platform never deletes its screen
           "leak:libfontconfig.so\n";  // caches loaded by Qt's font database
}

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    std::unique_ptr<kstest::TempDir> root;
    const char* preset = std::getenv("KS_DATA_ROOT");
    if (!preset || !*preset) {
        root.reset(new kstest::TempDir);
        setenv("KS_DATA_ROOT", root->str().c_str(), 1);
    }
    return RUN_ALL_TESTS();
}
