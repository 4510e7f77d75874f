#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "tests/support/Eventually.h"

namespace kstest {

// Collects the lines logged on channel 0 while it exists (level raised to verbose), so a test
// can check that a failure was reported with the right text.
class LogCapture : public orvandel::Core::Logging::Writer {
public:
    LogCapture() {
        previous_ = orvandel::Core::Logging::GetLevel(0);
        orvandel::Core::Logging::SetLevel(5, 0);
        orvandel::Core::Logging::AddWriter(this, 0);
    }
    ~LogCapture() override {
        orvandel::Core::Logging::RemoveWriter(this, 0);
        orvandel::Core::Logging::SetLevel(previous_, 0);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void VLog(int level, const char*, const char* format, va_list args) override {
        char buffer[2048];
        vsnprintf(buffer, sizeof(buffer), format, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, buffer, orvandel::Core::GetThreadName()});
    }

    // Whether a line of that level (0: any) contains the text.
    bool Contains(const std::string& text, int level = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if ((level == 0 || l.level == level) && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Whether a line containing the text was logged on the thread of that name.
    bool ContainsFrom(const std::string& text, const std::string& thread) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.thread == thread && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Waits (at most timeoutMs) for a line that a thread of the code under test is about to log.
    bool WaitFrom(const std::string& text, const std::string& thread, int timeoutMs = 5000) const {
        return Eventually([&] { return ContainsFrom(text, thread); }, timeoutMs);
    }
    // Waits (at most timeoutMs) for a line containing the text.
    bool WaitFor(const std::string& text, int timeoutMs = 5000) const {
        return Eventually([&] { return Contains(text); }, timeoutMs);
    }
    size_t Count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_)
            if (l.text.find(text) != std::string::npos)
                ++n;
        return n;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& l : lines_)
            all += std::to_string(l.level) + " [" + l.thread + "] " + l.text + "\n";
        return all;
    }

private:
    struct Line {
        int level;
        std::string text;
        std::string thread;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    int previous_ = 0;
};

}  // namespace kstest
