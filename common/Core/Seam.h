#pragma once

// A process-wide replaceable value, such as an operation a test stands in for: Swap installs a
// value and returns the one it replaces, Get copies the current one. Callers run what they got
// after the seam's lock is released.

#include <mutex>
#include <utility>

namespace orvandel {
namespace Core {

template <typename T>
class Seam {
public:
    Seam() = default;
    explicit Seam(T initial) : value_(std::move(initial)) {}
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    T Swap(T value) {
        std::lock_guard<std::mutex> guard(lock_);
        std::swap(value_, value);
        return value;
    }
    T Get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    T value_;
};

}  // namespace Core
}  // namespace orvandel
