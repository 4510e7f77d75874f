#pragma once

// Holds the close of the hub link that a window's session reset makes, on the reset's thread,
// until the test opens the gate (or 60 s pass, so that a failed test never hangs).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "gui/WindowCalls.h"

namespace kstest {

struct ResetGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int closes = 0;  // closes that reached the gate
    int passed = 0;  // closes that went through it

    void Set(bool to) {
        std::lock_guard<std::mutex> lock(mutex);
        open = to;
        changed.notify_all();
    }
    int Closes() {
        std::lock_guard<std::mutex> lock(mutex);
        return closes;
    }
    int Passed() {
        std::lock_guard<std::mutex> lock(mutex);
        return passed;
    }
    // table with its hub_close held at the gate, after the close it made before.
    static WindowCalls Hold(const std::shared_ptr<ResetGate>& gate, WindowCalls table) {
        table.hub_close = [gate, close = table.hub_close] {
            if (close)
                close();
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->closes;
            gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
            ++gate->passed;
        };
        return table;
    }
};

// Opens the gate when the test ends, however it ends.
struct GateOpener {
    std::shared_ptr<ResetGate> gate;
    ~GateOpener() { gate->Set(true); }
};

}  // namespace kstest
