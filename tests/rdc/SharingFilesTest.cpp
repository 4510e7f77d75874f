// Clipboard files of the sharing side: pushed lists to viewers in push mode, offers and ranges
// to viewers in offer mode, and lists pushed by a viewer written below the transfer folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>

#include "rdc/RDCFileTransfer.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/SharingSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

namespace {

using namespace sharingtest;
using corvane::rdc::protocol::CutTextMessage;
using corvane::rdc::protocol::EncodingType;
using corvane::rdc::protocol::FileChunkMessage;
using corvane::rdc::protocol::FileListMessage;
using corvane::rdc::protocol::FileRangeRequestMessage;
using corvane::rdc::protocol::SessionConfigMessage;
using TQ::Clipboard_Lite::File;

class SharingFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        WithoutDesktop(env, tmp);
        std::filesystem::create_directories(local);
        server->Launch(EncodingType::VP8, 70, false, 10);
    }
    void TearDown() override { EXPECT_TRUE(EndServer(server)); }

    RDCConnectionPtr Connect(Viewer& viewer, bool offers = false) {
        auto connection = server->CreateConnection(boost::function<void()>());
        server->AddTransport(connection, viewer.Transport(), 10);
        Message message;
        EXPECT_TRUE(viewer.NextOf(MessageKind::Monitors, message));
        if (offers) {
            viewer.SendBytes({102});
            EXPECT_TRUE(viewer.Sync());
        }
        return connection;
    }
    std::shared_ptr<File> LocalFile(const std::string& name, size_t size) {
        std::ofstream out(local + "/" + name, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>('a' + i % 26));
        return std::make_shared<File>(local, name, false);
    }
    // Messages up to a text marker sent to everybody; (kind, list id, length) each.
    std::vector<std::tuple<MessageKind, uint32_t, uint32_t>> UpToMarker(Viewer& viewer) {
        std::vector<std::tuple<MessageKind, uint32_t, uint32_t>> seen;
        Message message;
        while (viewer.Next(message)) {
            if (message.kind() == MessageKind::CutText)
                return seen;
            seen.emplace_back(message.kind(), message.header.ListId, message.header.Length);
        }
        ADD_FAILURE() << "no marker";
        return seen;
    }

    desktoptest::ScopedEnv env;
    kstest::TempDir tmp;
    const std::string local = tmp / "local";
    ScopedCapture capture;
    std::shared_ptr<RDCServer> server = std::make_shared<RDCServer>();
};

TEST_F(SharingFilesTest, PushedListGoesToPushModeViewersOnly) {
    Viewer pushed("pushed"), offered("offered");
    Connect(pushed);
    Connect(offered, true);
    auto one = LocalFile("one.txt", 40000), two = LocalFile("two.txt", 10);
    server->ProcessClipboardChanged(7, {one, two});

    using K = MessageKind;
    const std::vector<std::tuple<K, uint32_t, uint32_t>> expected = {
        {K::FileList, 7, 7}, {K::FileChunk, 7, 16384}, {K::FileChunk, 7, 16384}, {K::FileChunk, 7, 7232},
        {K::FileList, 7, 7}, {K::FileChunk, 7, 10},    {K::FileList, 7, 0}};
    std::vector<std::tuple<K, uint32_t, uint32_t>> got;
    Message message;
    while (got.size() < expected.size() && pushed.Next(message))
        got.emplace_back(message.kind(), message.header.ListId, message.header.Length);
    EXPECT_EQ(got, expected);
    server->ProcessClipboardChanged(std::string("marker"));
    EXPECT_TRUE(UpToMarker(offered).empty());
}

TEST_F(SharingFilesTest, ListWithoutPushTargetLeavesTheRunningPushAlone) {
    Viewer viewer;
    Connect(viewer);
    // Quality 5 pauses 38 ms after every chunk: the push runs for a while.
    viewer.Send(SessionConfigMessage::Build(10, 0xFF, 0xFF, 5, 0xFF, 0xFF));
    ASSERT_TRUE(viewer.Sync());
    auto big = LocalFile("big.bin", 10 * 16384);
    server->ProcessClipboardChanged(1, {big});
    Message message;
    ASSERT_TRUE(viewer.NextOf(MessageKind::FileChunk, message));
    // Now nobody takes pushed files: the next list starts nothing and stops nothing.
    viewer.SendBytes({102});
    std::vector<MessageKind> before;  // chunks of the push may come before the echo
    ASSERT_TRUE(viewer.Sync(&before));
    server->ProcessClipboardChanged(2, {LocalFile("other.txt", 5)});
    int chunks = 1 + static_cast<int>(std::count(before.begin(), before.end(), MessageKind::FileChunk));
    while (chunks < 10 && viewer.NextOf(MessageKind::FileChunk, message)) {
        EXPECT_EQ(message.header.ListId, 1u);
        ++chunks;
    }
    EXPECT_EQ(chunks, 10);
}

TEST_F(SharingFilesTest, ViewerListsAreWrittenBelowTheTransferFolder) {
    Viewer viewer;
    const std::string base = corvane::rdc::GetTransferDirectory();
    ASSERT_FALSE(base.empty());
    std::atomic<int> ended{0};
    std::atomic<bool> leftAtEnd{false};  // the unfinished list was still there when the end was reported
    auto connection = server->CreateConnection([&] {
        leftAtEnd = std::filesystem::exists(base + "/9");
        ++ended;
    });
    server->AddTransport(connection, viewer.Transport(), 10);
    auto entry = [&](uint32_t list, const std::string& name) {
        auto m = std::make_shared<corvane::rdc::utils::Buffer>(12 + name.size(), 0);
        (*m)[0] = 8;
        corvane::rdc::protocol::Put32(m->data() + 4, list);
        corvane::rdc::protocol::Put32(m->data() + 8, static_cast<uint32_t>(name.size()));
        std::memcpy(m->data() + 12, name.data(), name.size());
        viewer.Send(m);
    };
    auto chunk = [&](uint32_t list, const std::string& data) {
        auto m = std::make_shared<corvane::rdc::utils::Buffer>(12 + data.size(), 0);
        (*m)[0] = 9;
        corvane::rdc::protocol::Put32(m->data() + 4, list);
        corvane::rdc::protocol::Put32(m->data() + 8, static_cast<uint32_t>(data.size()));
        std::memcpy(m->data() + 12, data.data(), data.size());
        viewer.Send(m);
    };

    entry(5, "dir/first.txt");
    chunk(5, "five");
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(kstest::ReadFile(base + "/5/dir/first.txt"), "five");
    // A new list removes the old one's folder; chunks of another list are dropped.
    entry(7, "a.txt");
    chunk(5, "stale");
    chunk(7, "seven");
    entry(7, "../escape.txt");  // refused, and its chunk with it
    chunk(7, "outside");
    entry(7, "b.txt");
    chunk(7, "bee");
    entry(7, "");
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(kstest::ReadFile(base + "/7/a.txt"), "seven");
    EXPECT_EQ(kstest::ReadFile(base + "/7/b.txt"), "bee");
    EXPECT_FALSE(std::filesystem::exists(base + "/escape.txt"));
    EXPECT_TRUE(kstest::Eventually([&] { return !std::filesystem::exists(base + "/5"); }));

    // The list being received goes with the connection.
    entry(9, "c.txt");
    ASSERT_TRUE(viewer.Sync());
    EXPECT_TRUE(std::filesystem::exists(base + "/9/c.txt"));
    viewer.channel.PeerShutdown();
    ASSERT_TRUE(kstest::Eventually([&] { return ended == 1; }));
    EXPECT_FALSE(leftAtEnd);
    EXPECT_FALSE(std::filesystem::exists(base + "/9"));
}

// A socket whose write of the second file chunk fails with nothing sent (a send that timed out),
// the writes before and after it going through; it notes the thread that met the failure.
class ChunkDroppingSocket : public kstest::FdSocket {
public:
    using FdSocket::FdSocket;
    int Write(const char* buf, size_t len, int* err) override {
        if (len > 12 && static_cast<uint8_t>(buf[0]) == corvane::rdc::protocol::sharer::FileChunk && ++chunks_ == 2) {
            failedOn = kstest::ThreadId();
            *err = EPIPE;
            return -1;
        }
        return FdSocket::Write(buf, len, err);
    }
    std::atomic<long> failedOn{0};

private:
    int chunks_ = 0;  // writes of chunks; the push thread's only
};

// The viewer end of a channel whose sharer side is a ChunkDroppingSocket.
struct DroppingViewer {
    DroppingViewer()
        : reader(corvane::rdc::protocol::Sender::Sharer, [this](uint8_t* buffer, size_t n) {
              return sharingtest::ReadWhole(channel.pair.peer, buffer, n, kstest::Scaled(10000));
          }) {}
    // Kinds, list ids and lengths of the messages up to a text marker.
    std::vector<std::tuple<MessageKind, uint32_t, uint32_t>> UpToMarker() {
        std::vector<std::tuple<MessageKind, uint32_t, uint32_t>> seen;
        MessageHeader header;
        while (reader.ReadHeader(header) == MessageReader::kOk) {
            if (header.Payload && !reader.ReadPayload())
                break;
            if (header.Kind == MessageKind::CutText)
                return seen;
            if (header.Kind != MessageKind::Monitors)
                seen.emplace_back(header.Kind, header.ListId, header.Length);
        }
        ADD_FAILURE() << "no marker";
        return seen;
    }

    rdctest::Channel<ChunkDroppingSocket> channel{"dropping"};
    MessageReader reader;
};

// A viewer that misses a chunk of a pushed list gets nothing more of that list, not even its end,
// so it never takes the file cut short for whole; the other viewers get the list whole.
TEST_F(SharingFilesTest, ViewerThatMissesAChunkGetsNoMoreOfTheList) {
    Viewer whole("whole");
    Connect(whole);
    DroppingViewer dropping;
    server->AddTransport(server->CreateConnection(boost::function<void()>()), dropping.channel.MakeTransport(), 10);
    server->ProcessClipboardChanged(7, {LocalFile("three.bin", 2 * 16384 + 100)});

    using K = MessageKind;
    const std::vector<std::tuple<K, uint32_t, uint32_t>> all = {
        {K::FileList, 7, 9}, {K::FileChunk, 7, 16384}, {K::FileChunk, 7, 16384}, {K::FileChunk, 7, 100},
        {K::FileList, 7, 0}};
    std::vector<std::tuple<K, uint32_t, uint32_t>> got;
    Message message;
    while (got.size() < all.size() && whole.Next(message))
        if (message.kind() != K::Monitors)
            got.emplace_back(message.kind(), message.header.ListId, message.header.Length);
    EXPECT_EQ(got, all);
    // The push thread has met the failure and ended: whatever it would send has gone out.
    ASSERT_TRUE(kstest::Eventually([&] { return dropping.channel.socket->failedOn.load() != 0; }));
    const std::string task = "/proc/self/task/" + std::to_string(dropping.channel.socket->failedOn.load());
    ASSERT_TRUE(kstest::Eventually([&] { return !std::filesystem::exists(task); }));
    server->ProcessClipboardChanged(std::string("marker"));
    EXPECT_EQ(dropping.UpToMarker(), (std::vector<std::tuple<K, uint32_t, uint32_t>>{{K::FileList, 7, 9},
                                                                                     {K::FileChunk, 7, 16384}}));
}

TEST_F(SharingFilesTest, OfferedFilesAreFetchedByRange) {
    Viewer offered("offered"), pushed("pushed");
    auto connection = Connect(offered, true);
    Connect(pushed);
    auto file = LocalFile("big.bin", 200000);
    server->ProcessClipboardFile(3, file);
    server->ProcessClipboardFile(3, nullptr);
    Message message;
    ASSERT_TRUE(offered.NextOf(MessageKind::FileOffer, message));
    EXPECT_EQ(std::string(message.payload.begin(), message.payload.end()), "big.bin");
    EXPECT_EQ(message.header.FileSize, 200000u);
    ASSERT_TRUE(offered.NextOf(MessageKind::FileOffer, message));
    EXPECT_EQ(message.header.Length, 0u);

    // Ranges are capped at 128 KiB; an unknown list or index gets no data.
    struct Range {
        uint32_t list, index;
        uint64_t offset;
        uint32_t length, answered;
    };
    for (const Range& r : {Range{3, 0, 5, 300000, 131072}, Range{3, 0, 199990, 100, 10},
                           Range{9, 0, 0, 10, 0}, Range{3, 2, 0, 10, 0}}) {
        offered.Send(FileRangeRequestMessage::Build(14, r.list, r.index, r.offset, r.length));
        ASSERT_TRUE(offered.NextOf(MessageKind::FileRangeData, message));
        EXPECT_EQ(message.header.ListId, r.list);
        EXPECT_EQ(message.header.Length, r.answered) << r.list << " " << r.index << " " << r.offset;
        if (r.answered) {
            EXPECT_EQ(message.payload.front(), static_cast<uint8_t>('a' + r.offset % 26));
        }
    }

    // A range request of the local clipboard goes to the viewer with that id only.
    server->ProcessFileRangeRequest(static_cast<int>(connection->Id), 4, 1, 7, 99);
    ASSERT_TRUE(offered.NextOf(MessageKind::FileRangeRequest, message));
    EXPECT_EQ(message.header.ListId, 4u);
    EXPECT_EQ(message.header.Offset, 7u);
    server->ProcessFileRangeRequest(999999, 4, 1, 7, 99);
    server->ProcessFileListReleased(3);
    ASSERT_TRUE(offered.NextOf(MessageKind::FileListRelease, message));
    EXPECT_EQ(message.header.ListId, 3u);
    server->ProcessClipboardChanged(std::string("marker"));
    EXPECT_TRUE(UpToMarker(pushed).empty());

    // A released list answers no more data.
    offered.SendBytes({13, 0, 0, 0, 3, 0, 0, 0});
    offered.Send(FileRangeRequestMessage::Build(14, 3, 0, 0, 10));
    ASSERT_TRUE(offered.NextOf(MessageKind::FileRangeData, message));
    EXPECT_EQ(message.header.Length, 0u);
}

// Whether a thread of this process waits in that system call.
bool ThreadInSyscall(long number) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        long current = -1;
        if (in >> current && current == number)
            return true;
    }
    return false;
}

// An offered file that is slow to read (a pipe without a writer yet) holds up neither
// another viewer's file messages nor its end; the request is answered once the read ends.
TEST_F(SharingFilesTest, StalledFileReadHoldsUpNeitherOtherViewersNorTheirEnds) {
    const std::string pipe = local + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    int writer = -1;
    std::thread ending;
    struct Release {
        int& writer;
        std::thread& ending;
        std::string pipe;
        ~Release() {
            // A read still waiting to open the pipe goes on (and ends at once).
            if (writer < 0)
                writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            if (ending.joinable())
                ending.join();
        }
    } release{writer, ending, pipe};

    Viewer offered("offered"), other("other");
    Connect(offered, true);
    auto second = Connect(other, true);
    server->ProcessClipboardFile(5, std::make_shared<File>(local, "pipe", false));
    offered.Send(FileRangeRequestMessage::Build(14, 5, 0, 0, 10));
    // Opening the pipe to read it waits for a writer.
    ASSERT_TRUE(kstest::Eventually([] { return ThreadInSyscall(SYS_openat); }));

    // The other viewer pushes a list entry and gets its options answered; then it ends.
    auto entry = std::make_shared<corvane::rdc::utils::Buffer>(12 + 5, 0);
    (*entry)[0] = 8;
    corvane::rdc::protocol::Put32(entry->data() + 4, 6);
    corvane::rdc::protocol::Put32(entry->data() + 8, 5);
    std::memcpy(entry->data() + 12, "a.txt", 5);
    other.Send(entry);
    ASSERT_TRUE(other.Sync());
    ASSERT_TRUE(TerminateReturns(*server, second, ending));

    writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ::close(writer);
    writer = -1;
    Message message;
    ASSERT_TRUE(offered.NextOf(MessageKind::FileRangeData, message));
    EXPECT_EQ(message.header.ListId, 5u);
    EXPECT_EQ(message.header.Length, 0u);
}

}  // namespace
