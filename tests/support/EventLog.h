#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kstest {

// Lines written by handlers (any thread), in order, waited on by the test.
class EventLog {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int ms = 10000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(lines_); });
    }
    bool WaitForLine(const std::string& line, int ms = 10000) { return WaitForCount(line, 1, ms); }
    // Waits up to ms until line has been added count times.
    bool WaitForCount(const std::string& line, size_t count, int ms = 10000) {
        return WaitFor([&](const std::vector<std::string>& l) { return Count(l, line) >= count; }, ms);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lk(mu_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.clear();
    }
    // The lines that start with prefix, in order.
    std::vector<std::string> With(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }
    size_t Count(const std::string& line) { return Count(Lines(), line); }
    static size_t Count(const std::vector<std::string>& lines, const std::string& line) {
        size_t n = 0;
        for (const std::string& l : lines)
            n += l == line;
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace kstest
