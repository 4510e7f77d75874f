#pragma once

// For test programs whose TLS clients live as long as the process (the hub link, the chat
// session's): such a client reads the trusted authorities once, when it is made, in whichever
// test first touches it. Including this header makes TestCA::Shared() the one authority the
// program trusts from before its first test on; fixtures trust the same one again.

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace kstest {

class SharedTrust : public ::testing::Environment {
public:
    void SetUp() override {
        if (!dir_)
            dir_.reset(new TempDir);
        TestCA::Shared().Trust(*dir_ / "shared-ca.pem");
    }

private:
    std::unique_ptr<TempDir> dir_;
};

// One registration per program, however many of its files include this.
inline ::testing::Environment* const kSharedTrust = ::testing::AddGlobalTestEnvironment(new SharedTrust);

}  // namespace kstest
