/*
 * Runs ReadAll and WriteAll against a socket that follows a script, so that piece sizes, retries,
 * short counts and error codes can be compared exactly. Both directions of the socket go through
 * one function that records the requested length and plays the next step, which lets one table of
 * cases serve for reading and for writing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/IO/Socket.h"

namespace {

// A scripted socket: each call takes the next step (a count to move, or a failure code) and
// records the length it was asked for.
class ScriptSocket : public orvandel::IO::Socket {
public:
    struct Step {
        int result;  // > 0: move that many bytes (capped by the request); <= 0: fail
        int code;
    };
    explicit ScriptSocket(std::deque<Step> steps) : Socket("script"), steps_(std::move(steps)) {}

    int Read(char* buf, size_t len, int* err) override { return Next(len, err, buf); }
    int Write(const char*, size_t len, int* err) override { return Next(len, err, nullptr); }
    bool IsConnected() override { return true; }
    void Close() override {}
    uint32_t GetType() override { return orvandel::IO::kSocketQuic; }

    std::vector<size_t> asked;

private:
    int Next(size_t len, int* err, char* buf) {
        asked.push_back(len);
        // A used-up script moves the whole request, so a case lists only its unusual steps: in
        // "partial reads add up" the steps give 30 + 30 and the last 40 bytes come from here.
        if (steps_.empty()) {  // endless data
            if (buf)
                std::fill(buf, buf + len, 'x');
            return static_cast<int>(len);
        }
        Step s = steps_.front();
        steps_.pop_front();
        if (s.result <= 0) {
            *err = s.code;
            return s.result;
        }
        int n = std::min<int>(s.result, static_cast<int>(len));
        if (buf)
            std::fill(buf, buf + n, 'x');
        return n;
    }
    std::deque<Step> steps_;
};

TEST(ReadAll, MovesInPiecesOfAtMost128KiB) {
    auto socket = std::make_shared<ScriptSocket>(std::deque<ScriptSocket::Step>{});
    std::vector<char> buf(300000);
    int err = -1;
    EXPECT_EQ(orvandel::IO::ReadAll(socket, buf.data(), buf.size(), &err), 300000);
    EXPECT_EQ(err, 0);
    // 300000 = 2 * 131072 + 37856, so the third request must shrink to what is left.
    EXPECT_EQ(socket->asked, (std::vector<size_t>{131072, 131072, 37856}));

    socket->asked.clear();
    EXPECT_EQ(orvandel::IO::WriteAll(socket, buf.data(), buf.size(), &err), 300000);
    EXPECT_EQ(socket->asked, (std::vector<size_t>{131072, 131072, 37856}));
}

// A failure ends the transfer with the bytes moved so far: 40 bytes, then code 104, gives 40 and
// 104. Code 11 is retried whether the step returned 0 or -1.
TEST(ReadAll, OutcomeTable) {
    struct Case {
        const char* what;
        std::deque<ScriptSocket::Step> steps;
        size_t len;
        int count;
        int code;
    } cases[] = {
        {"zero length", {{-1, 104}}, 0, 0, 0},
        {"try-again is retried", {{0, 11}, {-1, 11}, {0, 11}}, 100, 100, 0},
        {"partial reads add up", {{30, 0}, {30, 0}}, 100, 100, 0},
        {"peer closed midway", {{40, 0}, {0, 104}}, 100, 40, 104},
        {"failure without a code is short", {{40, 0}, {0, 0}}, 100, 40, 32},
        {"TLS class is passed through", {{-1, 1}}, 100, 0, 1},
    };
    for (auto& c : cases) {
        // The spare byte keeps the vector non-empty in the zero-length case.
        std::vector<char> buf(c.len + 1);
        // Playing a script removes its steps, so reader and writer each get their own copy.
        auto reader = std::make_shared<ScriptSocket>(c.steps);
        int err = -1;
        EXPECT_EQ(orvandel::IO::ReadAll(reader, buf.data(), c.len, &err), c.count) << c.what;
        EXPECT_EQ(err, c.code) << c.what;
        auto writer = std::make_shared<ScriptSocket>(c.steps);
        err = -1;
        EXPECT_EQ(orvandel::IO::WriteAll(writer, buf.data(), c.len, &err), c.count) << c.what;
        EXPECT_EQ(err, c.code) << c.what;
    }
}

TEST(ReadAll, EmptySocketIsShortAndNullErrorIsAllowed) {
    char buf[8];
    int err = 0;
    EXPECT_EQ(orvandel::IO::ReadAll(nullptr, buf, sizeof(buf), &err), 0);
    EXPECT_EQ(err, 32);
    EXPECT_EQ(orvandel::IO::WriteAll(nullptr, buf, sizeof(buf), &err), 0);
    EXPECT_EQ(err, 32);
    // This step writes its code through the pointer the socket is given, so ReadAll must pass a
    // valid one although its own caller gave null.
    auto socket = std::make_shared<ScriptSocket>(std::deque<ScriptSocket::Step>{{-1, 104}});
    EXPECT_EQ(orvandel::IO::ReadAll(socket, buf, sizeof(buf), nullptr), 0);
}

}  // namespace
