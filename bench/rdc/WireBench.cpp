// Frame updates read through the message reader from a socket pair, against plain recv of the
// same bytes in the same run: the ratio shows what parsing, checking and the per-rectangle
// buffers add to the kernel copy.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/Ratios.h"
#include "common/IO/Socket.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "tests/IO/FdSocket.h"

namespace {

using namespace corvane::rdc::protocol;

// Arg 0: one 740 KB rectangle (encoded, as a large JPEG frame); arg 1: 64 raw rectangles of
// 256 x 256.
std::vector<uint8_t> FrameUpdate(int kind) {
    // The first four bytes are the message header. Its count, at bytes 2 and 3, stays zero until
    // all rectangles are appended.
    std::vector<uint8_t> bytes = {0, 0, 0, 0};
    auto rectangle = [&](uint16_t width, uint16_t height, uint32_t encoding, uint32_t length) {
        uint8_t r[28] = {};
        Put32(r, 1);
        Put16(r + 8, width);
        Put16(r + 10, height);
        r[12] = 4;
        Put32(r + 16, encoding);
        Put32(r + 24, length);
        bytes.insert(bytes.end(), r, r + sizeof(r));
        // The payload is filler, not a real JPEG, even where the encoding field says JPEG. For
        // kind 0 the message comes to 4 + 28 + 757,760 = 757,792 bytes; for kind 1 to 4 + 64 * (28
        // + 262,144) = 16,779,012.
        bytes.resize(bytes.size() + length, 0x5A);
    };
    const int count = kind == 0 ? 1 : 64;
    for (int i = 0; i < count; ++i) {
        if (kind == 0)
            rectangle(1920, 1080, EncodingType::JPEG, 740 * 1024);
        else
            rectangle(256, 256, EncodingType::Raw, 256 * 256 * 4);
    }
    // The pointer is taken afresh here because growing the vector may have moved its storage.
    Put16(bytes.data() + 2, static_cast<uint16_t>(count));
    return bytes;
}

// A socket pair whose far end is fed the same frame update over and over by a thread.
class Feed {
public:
    // The thread starts last, once far_ is set, and captures its own copy of the update, so the
    // caller's vector need not outlive it.
    explicit Feed(const std::vector<uint8_t>& update) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            std::abort();
        near_ = fds[0];
        far_ = fds[1];
        socket = std::make_shared<kstest::FdSocket>("bench", near_);
        writer_ = std::thread([this, update] {
            while (!stop_.load()) {
                size_t done = 0;
                while (done < update.size()) {
                    // A stream send may take only part of the update, hence the offset.
                    // MSG_NOSIGNAL turns a shut-down peer into an error return instead of a
                    // SIGPIPE that would end the process.
                    const ssize_t n = ::send(far_, update.data() + done, update.size() - done, MSG_NOSIGNAL);
                    if (n <= 0)
                        return;
                    done += static_cast<size_t>(n);
                }
            }
        });
    }
    // The flag alone is not enough, since the writer tests it only between whole updates. The
    // descriptors are closed after the join, so the thread can't send on a number already closed
    // or reused.
    ~Feed() {
        stop_.store(true);
        ::shutdown(near_, SHUT_RDWR);  // a blocked writer fails
        writer_.join();
        socket.reset();
        ::close(near_);
        ::close(far_);
    }
    std::shared_ptr<kstest::FdSocket> socket;

private:
    int near_ = -1, far_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

void BM_Reader(benchmark::State& state) {
    const std::vector<uint8_t> update = FrameUpdate(static_cast<int>(state.range(0)));
    Feed feed(update);
    std::shared_ptr<orvandel::IO::Socket> socket = feed.socket;
    // A read counts as successful only when the full length arrived and no error was set.
    MessageReader reader(Sender::Sharer, [socket](uint8_t* buffer, size_t length) {
        int err = 0;
        return orvandel::IO::ReadAll(socket, reinterpret_cast<char*>(buffer), length, &err) ==
                   static_cast<int>(length) &&
               err == 0;
    });
    for (auto _ : state) {
        MessageHeader header;
        if (reader.ReadHeader(header) != MessageReader::kOk) {
            state.SkipWithError("header");
            break;
        }
        // Each rectangle header is followed by its data, so both must be consumed in turn; the
        // next iteration expects the stream to stand at a message header.
        for (uint16_t i = 0; i < header.Count; ++i) {
            RectangleHeader rect;
            if (reader.ReadRectangle(rect) != MessageReader::kOk) {
                state.SkipWithError("rectangle");
                // A break would leave only the inner loop and let the benchmark carry on.
                return;
            }
            benchmark::DoNotOptimize(reader.ReadRectangleData());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * update.size()));
}

void BM_PlainRecv(benchmark::State& state) {
    const std::vector<uint8_t> update = FrameUpdate(static_cast<int>(state.range(0)));
    Feed feed(update);
    const int fd = feed.socket->Fd();
    std::vector<uint8_t> buffer(update.size());
    for (auto _ : state) {
        size_t done = 0;
        while (done < update.size()) {
            // Asking for no more than the remainder keeps an iteration from eating into the next
            // update.
            const ssize_t n = ::recv(fd, buffer.data() + done, update.size() - done, 0);
            if (n <= 0) {
                state.SkipWithError("recv");
                return;
            }
            done += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * update.size()));
}

// Wall time also counts the waits for the writer thread, which the CPU time of the reading thread
// would miss.
BENCHMARK(BM_Reader)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainRecv)->Arg(0)->Arg(1)->UseRealTime();
static ksbench::Ratio ratio("BM_Reader", "BM_PlainRecv");

}  // namespace
