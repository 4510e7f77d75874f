#pragma once

// How many times slower than a plain build the code under test runs in this build: a
// sanitizer build checks every memory access or every synchronisation (ThreadSanitizer makes
// a program five to fifteen times slower). Bounds on waits for something that must happen
// grow by this factor, so that a slow build does not read as a lost wake; a prompt wake and a
// time-out stay as far apart as in a plain build. Set by cmake/Sanitizers.cmake.

#ifndef KS_TEST_SLOWDOWN
#define KS_TEST_SLOWDOWN 1
#endif

namespace kstest {

constexpr int kSlowdown = KS_TEST_SLOWDOWN;
static_assert(kSlowdown >= 1, "KS_TEST_SLOWDOWN is a factor of at least 1");

// A bound in milliseconds for a plain build, as this build needs it.
constexpr int Scaled(int ms) {
    return ms * kSlowdown;
}

}  // namespace kstest
