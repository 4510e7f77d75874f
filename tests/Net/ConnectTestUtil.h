/*
 * Helpers for tests of the TCP connector: they set the global proxy settings, turn the connector's
 * callback into a result a test can wait for, and read raw bytes from the connected socket. The
 * descriptor is passed on as it is, so closing it is up to the test.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/Net/TCPConnector.h"
#include "common/Settings/Settings.h"

namespace kstest {

struct Connected {
    int fd = -1;
    std::string endpoint;
};

// A connector callback that hands its result to the test and counts its calls.
struct ConnectWaiter {
    // Shared with the callback, which may therefore run after the waiter is gone.
    std::shared_ptr<std::promise<Connected>> promise = std::make_shared<std::promise<Connected>>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::future<Connected> future = promise->get_future();

    orvandel::Net::TCPConnector::OnConnect Callback() {
        auto p = promise;
        auto c = calls;
        return [p, c](int fd, std::string endpoint) {
            // Only the first call sets the promise, as a second set_value would throw; later calls
            // are just counted.
            if (++*c == 1)
                p->set_value({fd, endpoint});
        };
    }
    // The result, or fd -1 when none came within the bound.
    Connected Get(int seconds = 20) {
        if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
            return {};
        // This empties the future, so a result can be fetched only once.
        return future.get();
    }
};

inline void SetProxy(const std::string& settings, const std::string& auth = "") {
    orvandel::Settings::Global::Set("proxy_settings", settings, false);
    orvandel::Settings::Global::Set("proxy_auth", auth, false);
}

// Reads until n bytes have arrived, since one read may return fewer. At end of stream or on an
// error it returns what it has, so a short result marks either.
inline std::string ReadSome(int fd, size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, &out[done], n - done);
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    out.resize(done);
    return out;
}

}  // namespace kstest
