/*
 * Exercises TransportImpl over a real socket pair: the test plays the peer on one descriptor while
 * the transport owns the other through an FdSocket. Receives are queued with a completion that
 * runs on the transport's receive thread, so results are carried back to the test thread through
 * promises and waited for with a generous limit. Sends are checked in both forms, with a
 * completion and blocking. The later tests cover the end of life: what Terminate refuses, wakes
 * and closes, and how a pending receive keeps the transport alive.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Utils.h"
#include "common/IO/TransportImpl.h"
#include "tests/IO/FdSocket.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Threads.h"

namespace {

using orvandel::IO::Transport;
using orvandel::IO::TransportImpl;
using namespace std::chrono_literals;

// Bound on any completion: far above a stall of a loaded machine (a delimited read of 1 MiB
// takes a million one-byte reads).
constexpr auto kWait = 120s;

struct Received {
    std::string data;
    int err = -1;
    std::string thread;
};

// A receive completion that hands its result to the test thread.
struct RecvWaiter {
    // Shared with the callback, so a completion that arrives after the waiter is gone still has a
    // promise to fill.
    std::shared_ptr<std::promise<Received>> promise = std::make_shared<std::promise<Received>>();
    std::future<Received> future = promise->get_future();
    Transport::OnRecv Callback() {
        auto p = promise;
        return [p](const char* data, size_t len, int err) {
            // The bytes are copied inside the completion, so the result does not depend on how
            // long data stays valid. A promise accepts one value and throws on a second, so one
            // waiter serves one receive.
            p->set_value({std::string(data, len), err, orvandel::Core::GetThreadName()});
        };
    }
    Received Get() {
        if (future.wait_for(kWait) != std::future_status::ready)
            ADD_FAILURE() << "completion did not come";
        return future.get();
    }
};

void WriteAllTo(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send, caught by the next line,
        // instead of a SIGPIPE that would end the whole test program. The loop is needed because
        // send may take only part of the data.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

std::string ReadExactFrom(int fd, size_t len) {
    std::string out(len, '\0');
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::recv(fd, &out[done], len - done, 0);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // On a close or an error the string is cut to what really arrived, so the caller's comparison
    // shows the shortfall instead of padding zeros.
    out.resize(done);
    return out;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket = std::make_shared<kstest::FdSocket>("chan", pair.ownFd);
        pair.HandOver(*socket);
        transport = TransportImpl::Create(socket);
    }
    void TearDown() override {
        // The pointer is null when a test has let go of the transport itself. A test that already
        // called Terminate gets a second call here, which must change nothing.
        if (transport)
            transport->Terminate();
    }
    kstest::SocketPair pair;
    std::shared_ptr<kstest::FdSocket> socket;
    Transport::Ptr transport;
};

TEST_F(TransportTest, DescribesItsSocket) {
    EXPECT_EQ(transport->GetName(), "chan");
    EXPECT_EQ(transport->GetSocketType(), 1u);
    EXPECT_EQ(transport->GetRole(), 0u);
    transport->SetRole(2);
    EXPECT_EQ(transport->GetRole(), 2u);
    EXPECT_TRUE(transport->IsConnected());
    EXPECT_EQ(transport->GetSocket(), socket);
}

TEST_F(TransportTest, ReceivesOnceExactAndUntilDelimiters) {
    // All receives below eat from this one stream in order: 4 bytes up to the NUL, 3 exact, 18
    // through the blank line, 1 for the empty delimiter, then whatever part of the last 13 comes.
    // The explicit length 4 is needed because a plain literal would stop before the NUL.
    WriteAllTo(pair.peer, std::string("abc\0", 4) + "def" + "GET / HTTP/1.1\r\n\r\nrest" + "0123456789");

    RecvWaiter until;
    ASSERT_TRUE(transport->RecvUntil('\0', until.Callback()));
    Received r = until.Get();
    EXPECT_EQ(r.data, std::string("abc\0", 4));
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.thread, "recv:chan");

    RecvWaiter exact;
    ASSERT_TRUE(transport->RecvExact(3, exact.Callback()));
    r = exact.Get();
    EXPECT_EQ(r.data, "def");
    EXPECT_EQ(r.err, 0);

    RecvWaiter chars;
    ASSERT_TRUE(transport->RecvUntilChars("\r\n\r\n", chars.Callback()));
    r = chars.Get();
    EXPECT_EQ(r.data, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.err, 0);

    RecvWaiter empty;
    // An empty delimiter counts as found after the first byte, so exactly one byte is taken and
    // "est..." stays for the next receive.
    ASSERT_TRUE(transport->RecvUntilChars("", empty.Callback()));
    r = empty.Get();
    EXPECT_EQ(r.data, "r");
    EXPECT_EQ(r.err, 0);

    RecvWaiter once;
    ASSERT_TRUE(transport->Recv(1000, once.Callback()));
    r = once.Get();
    EXPECT_FALSE(r.data.empty());
    EXPECT_EQ(r.err, 0);
    // One read may return less than is waiting, so only a non-empty prefix of the remaining bytes
    // is required.
    EXPECT_EQ(std::string("est0123456789").compare(0, r.data.size(), r.data), 0);

    RecvWaiter none;
    // A request for zero bytes still completes, with no data and code 0.
    ASSERT_TRUE(transport->Recv(0, none.Callback()));
    r = none.Get();
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.err, 0);
}

TEST_F(TransportTest, ReceiveQueuedFromItsOwnCompletion) {
    // The usual read loop: each completion queues the next receive.
    WriteAllTo(pair.peer, "one\ntwo\nthree\n");
    auto lines = std::make_shared<std::vector<std::string>>();
    auto finished = std::make_shared<std::promise<void>>();
    // The callback owns itself through next until the end of the test. With a strong pointer here
    // that cycle would hold the transport as well.
    std::weak_ptr<Transport> weak = transport;
    std::shared_ptr<Transport::OnRecv> next = std::make_shared<Transport::OnRecv>();
    *next = [lines, finished, weak, next](const char* data, size_t len, int err) {
        lines->emplace_back(data, len);
        if (lines->size() == 3)
            finished->set_value();
        else if (auto t = weak.lock())
            t->RecvUntil('\n', *next);
    };
    ASSERT_TRUE(transport->RecvUntil('\n', *next));
    ASSERT_EQ(finished->get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(*lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    next->clear();  // breaks the self-reference
}

TEST_F(TransportTest, DelimiterThatNeverComesStopsAtOneMiB) {
    // Sent from a second thread because more than 1 MiB may not fit in the socket buffers; sending
    // it here could block before the receive that drains it is queued.
    std::thread writer([this] { WriteAllTo(pair.peer, std::string(1048576 + 10, 'x')); });
    RecvWaiter until;
    ASSERT_TRUE(transport->RecvUntil('\0', until.Callback()));
    Received r = until.Get();
    // The ten surplus bytes stay unread. Unlike a peer that closes, the limit hands over what was
    // collected, together with code 32.
    EXPECT_EQ(r.data.size(), 1048576u);
    EXPECT_EQ(r.err, 32);
    writer.join();
}

TEST_F(TransportTest, PeerClosingMidMessage) {
    // Exact: the part that came, with the peer's code; delimited: nothing, with the code.
    WriteAllTo(pair.peer, std::string(10, 'a'));
    pair.ClosePeer();
    kstest::LogCapture log;
    RecvWaiter exact;
    ASSERT_TRUE(transport->RecvExact(100, exact.Callback()));
    Received r = exact.Get();
    EXPECT_EQ(r.data, std::string(10, 'a'));
    EXPECT_EQ(r.err, 104);
    // The failing read asked for the rest: 100 wanted less the 10 that came is 90.
    EXPECT_TRUE(log.Contains("Read(90): ", 1)) << log.All();

    RecvWaiter until;
    ASSERT_TRUE(transport->RecvUntil('\n', until.Callback()));
    r = until.Get();
    EXPECT_EQ(r.data.size(), 0u);
    EXPECT_EQ(r.err, 104);
}

TEST_F(TransportTest, SendsKeepTheOrderOfTheCalls) {
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        // Every piece has its own length, 1000 to 1049, and neighbours differ in letter, so
        // swapped or merged pieces would show in the comparison.
        pieces.push_back(std::string(1000 + i, static_cast<char>('A' + i % 26)));
        expected += pieces.back();
    }
    // The peer is drained while the sends run, so that full socket buffers cannot hold them up for
    // good.
    std::thread reader([&] { EXPECT_EQ(ReadExactFrom(pair.peer, expected.size()), expected); });
    auto sentTotal = std::make_shared<std::atomic<size_t>>(0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Queued and blocking sends alternate, so a blocking send that overtook the queued one
        // before it would break the expected order.
        if (i % 2 == 0) {
            ASSERT_TRUE(transport->Send(pieces[i].data(), pieces[i].size(),
                                        Transport::OnSent([sentTotal](size_t n, int err) {
                                            EXPECT_EQ(err, 0);
                                            *sentTotal += n;
                                        })));
        } else {
            int err = -1;
            EXPECT_EQ(transport->Send(pieces[i].data(), pieces[i].size(), err),
                      static_cast<int>(pieces[i].size()));
            EXPECT_EQ(err, 0);
        }
    }
    reader.join();
    uint64_t received = 0, sent = 0;
    transport->GetStatistics(received, sent);
    EXPECT_EQ(sent, expected.size());
    EXPECT_EQ(received, 0u);
}

TEST_F(TransportTest, SendOfNothingWritesNothing) {
    int err = -1;
    EXPECT_EQ(transport->Send("", 0, err), 0);
    EXPECT_EQ(err, 0);
    std::promise<std::pair<size_t, int>> done;
    // A null pointer is accepted with length 0, and the completion still runs, with 0 bytes and
    // code 0.
    ASSERT_TRUE(transport->Send(nullptr, 0, Transport::OnSent([&done](size_t n, int e) {
                                    done.set_value({n, e});
                                })));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), std::make_pair(size_t(0), 0));
}

TEST_F(TransportTest, SendFailureReportsTheSocketCode) {
    pair.ClosePeer();
    kstest::LogCapture log;
    int err = 0;
    EXPECT_EQ(transport->Send("hello", 5, err), 0);
    EXPECT_EQ(err, EPIPE);
    EXPECT_TRUE(log.Contains("Write(5): ", 1)) << log.All();
}

TEST_F(TransportTest, NothingIsAcceptedAfterTerminate) {
    transport->Terminate();
    EXPECT_FALSE(transport->IsConnected());
    EXPECT_EQ(socket->closes.load(), 1);
    kstest::LogCapture log;
    bool called = false;
    auto recv = [&called](const char*, size_t, int) { called = true; };
    EXPECT_FALSE(transport->Recv(10, recv));
    EXPECT_FALSE(transport->RecvExact(10, recv));
    EXPECT_FALSE(transport->RecvUntil('\n', recv));
    EXPECT_FALSE(transport->RecvUntilChars("\n", recv));
    EXPECT_FALSE(transport->Send("x", 1, Transport::OnSent([&called](size_t, int) { called = true; })));
    int err = 1234;
    EXPECT_EQ(transport->Send("x", 1, err), -1);
    // A refused blocking send returns -1 and leaves err as it was, whereas a send that fails on
    // the socket returns 0 and sets the code.
    EXPECT_EQ(err, 1234);
    EXPECT_EQ(transport->Send("x", 1), -1);
    // One message per refused call: four receives, one queued send and two blocking sends.
    EXPECT_EQ(log.Count("We're dead."), 7u);
    EXPECT_FALSE(called);
    transport->Terminate();  // a second call changes nothing
    EXPECT_EQ(socket->closes.load(), 1);
}

TEST_F(TransportTest, TerminateWakesABlockedReceive) {
    RecvWaiter waiter;
    ASSERT_TRUE(transport->Recv(100, waiter.Callback()));
    // The worker waits in the read on the socket.
    ASSERT_TRUE(kstest::Eventually([&] { return kstest::OtherThreadWaitsIn(kstest::InputWaits(), socket->Fd()); }));
    // The clock starts only once the worker is seen blocked in the read; otherwise Terminate might
    // come before the read and prove nothing about waking it.
    auto start = std::chrono::steady_clock::now();
    transport->Terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    Received r = waiter.Get();
    EXPECT_EQ(r.data.size(), 0u);
    // Only a non-zero code is required; which one is left open.
    EXPECT_NE(r.err, 0);
}

TEST_F(TransportTest, LastHolderLettingGoKeepsItAliveUntilTheReceiveCompletes) {
    std::weak_ptr<Transport> weak = transport;
    auto stillAlive = std::make_shared<std::promise<bool>>();
    ASSERT_TRUE(transport->RecvExact(
        5, [weak, stillAlive](const char*, size_t, int) { stillAlive->set_value(!weak.expired()); }));
    // The five bytes have not been sent yet, so the receive is still pending and is what keeps the
    // transport alive past this line.
    transport.reset();
    EXPECT_FALSE(weak.expired());
    WriteAllTo(pair.peer, "hello");
    auto future = stillAlive->get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(future.get());
    // Destroyed on its receive worker right after the completion; that closes the socket.
    kstest::Eventually([&] { return socket->closes.load() != 0; }, 120000);
    // The count of one shows that destruction closes the socket once, without an explicit
    // Terminate.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(socket->closes.load(), 1);
}

}  // namespace
