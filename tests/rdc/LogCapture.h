/*
 * Captures what is logged on channel 0 so that a test can count matching lines. The constructor
 * saves the current level, sets its own and registers the object; the destructor undoes both. VLog
 * and Count share lines_ under lock_, as logging may come from another thread.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/Logging.h"

namespace rdctest {

// Collects the lines of channel 0 while it exists.
class LogCapture : public orvandel::Core::Logging::Writer {
public:
    explicit LogCapture(int level = 4) {
        previous_ = orvandel::Core::Logging::GetLevel(0);
        orvandel::Core::Logging::SetLevel(level, 0);
        orvandel::Core::Logging::AddWriter(this, 0);
    }
    ~LogCapture() override {
        orvandel::Core::Logging::RemoveWriter(this, 0);
        orvandel::Core::Logging::SetLevel(previous_, 0);
    }
    void VLog(int, const char* scope, const char* format, va_list args) override {
        char text[1024];
        // vsnprintf ends the text within the buffer, so a longer message is kept as its first 1023
        // characters.
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::string(scope) + ": " + text);
    }
    size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const auto& line : lines_)
            n += line.find(part) != std::string::npos;
        return n;
    }

private:
    int previous_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace rdctest
