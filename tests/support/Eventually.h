#pragma once

#include <chrono>
#include <thread>

#include "tests/support/Slowdown.h"

namespace kstest {

// Polls pred every 10 ms until it holds, for state that has no notification to wait on; false
// when it still does not hold after timeoutMs (a plain build's bound: scaled in slower builds).
template <class Pred>
bool Eventually(Pred pred, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeoutMs));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kstest
