// Clipboard and file transfer of a viewing session against the scripted sharer: pushes out,
// pushed lists in, offers and range requests, and the session's clipboard manager on an Xvfb
// with xclip as the other local program.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/ClipboardImage.h"
#include "rdc/RDCFileTransfer.h"
#include "rdc/RDCMessageReader.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

namespace rdctest {
namespace {

namespace cl = TQ::Clipboard_Lite;
namespace fs = std::filesystem;
using namespace corvane::rdc::protocol;
using corvane::rdc::FilePusher;
using corvane::rdc::GetTransferDirectory;
using kstest::ReadFile;
using kstest::TempDir;
using kstest::WriteFile;

// One message the viewer sent, as the sharer reads it.
struct Sent {
    MessageHeader header;
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

// The session with the system temporary folder pointed into a folder of the test.
class ClipboardTransferTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        env_.Set("TMPDIR", temp_.str());
        env_.Unset("DISPLAY");
        env_.Unset("WAYLAND_DISPLAY");
        env_.Unset("XDG_SESSION_TYPE");
    }
    void TearDown() override {
        SessionTest::TearDown();
    }

    // The next message from the viewer; false when none comes within timeoutMs.
    bool Next(Sent& sent, int timeoutMs = 10000) {
        MessageReader reader(Sender::Viewer, [&](uint8_t* buffer, size_t length) {
            const auto got = sharer.Receive(length, timeoutMs);
            if (got.size() != length)
                return false;
            std::memcpy(buffer, got.data(), length);
            return true;
        });
        if (reader.ReadHeader(sent.header) != MessageReader::kOk)
            return false;
        sent.at = std::chrono::steady_clock::now();
        sent.payload.clear();
        if (sent.header.Payload) {
            if (!reader.ReadPayload())
                return false;
            sent.payload.assign(reinterpret_cast<const char*>(reader.Payload()), sent.header.Payload);
        }
        return true;
    }
    // Messages until (and with) the end entry of a list, or until nothing comes.
    std::vector<Sent> UntilEnd(int timeoutMs = 10000) {
        std::vector<Sent> out;
        Sent sent;
        while (Next(sent, timeoutMs)) {
            out.push_back(sent);
            if (sent.header.Type == viewer::FileList && sent.header.Length == 0)
                break;
        }
        return out;
    }
    std::shared_ptr<cl::File> Local(const std::string& name, size_t size) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
        fs::create_directories(fs::path(files_ / name).parent_path());
        WriteFile(files_ / name, content);
        return std::make_shared<cl::File>(files_.str(), name, false);
    }
    void WaitForMode(int mode) {
        sharer.Send(std::vector<uint8_t>{static_cast<uint8_t>(mode == 2 ? 102 : 101)});
        Announce({Screen(1, 800, 600)});  // handled after the mode
        ASSERT_EQ(session->GetConnection()->Mode, mode);
    }
    // Types and lengths of messages, "8:name" for entries, "9:<bytes>" for chunks.
    static std::vector<std::string> Summary(const std::vector<Sent>& messages) {
        std::vector<std::string> out;
        for (const Sent& m : messages)
            out.push_back(std::to_string(m.header.Type) + ":" +
                          (m.header.Type == viewer::FileChunk ? std::to_string(m.payload.size()) : m.payload));
        return out;
    }

    desktoptest::ScopedEnv env_;
    TempDir temp_;
    TempDir files_;
};

TEST_F(ClipboardTransferTest, PushSendsEntriesChunksAndEnd) {
    Connect();
    Announce({Screen(1, 800, 600)});
    auto a = Local("a.txt", 40000), b = Local("docs/b.txt", 10), c = Local("empty", 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(session->SendClipboardChanged(3, {a, b, c}));
    const auto messages = UntilEnd();
    const std::vector<std::string> expected = {"8:a.txt", "9:16384", "9:16384", "9:7232",
                                               "8:docs/b.txt", "9:10", "8:empty", "8:"};
    EXPECT_EQ(Summary(messages), expected);
    for (const Sent& m : messages)
        EXPECT_EQ(m.header.ListId, 3u);
    std::string sentA;
    for (size_t i = 1; i <= 3; ++i)
        sentA += messages[i].payload;
    EXPECT_EQ(sentA, ReadFile(files_ / "a.txt"));
    // Quality 70: a 12 ms pause after the first chunk, so the second arrives at least that long
    // after the push began (arrival times alone may bunch up when the reader runs late).
    EXPECT_GE(messages[2].at - start, std::chrono::milliseconds(12));
    ASSERT_TRUE(journal->WaitFor("finished", 1));

    // An empty list sends nothing, and the views still hear of it.
    const size_t before = journal->Of("finished").size();
    ASSERT_TRUE(session->SendClipboardChanged(4, {}));
    ASSERT_TRUE(journal->WaitFor("finished", before + 1));
    EXPECT_TRUE(sharer.Quiet(200));
}

TEST(FilePusherPaceTest, PauseFollowsTheQuality) {
    struct Case {
        int quality;
        uint64_t chunk;
        int pause;
    } cases[] = {{70, 0, 12}, {70, 1, 0}, {70, 7, 12}, {100, 10, 1}, {100, 3, 0}, {10, 5, 36}, {0, 1, 40}};
    for (const Case& c : cases)
        EXPECT_EQ(FilePusher::PauseAfterChunk(c.quality, c.chunk), c.pause) << c.quality << " " << c.chunk;
}

// A push whose own hook stops it (its send failed and its owner ended) ends once the hook has
// returned; the owner's next Stop, or its end, returns only after that thread is gone.
TEST(FilePusherThreadTest, PushStoppedByItsOwnHookIsWaitedForByTheOwner) {
    TempDir dir;
    WriteFile(dir / "a", "abc");
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "owner ends" : "owner stops");
        auto pusher = std::make_unique<FilePusher>();
        std::mutex lock;
        std::condition_variable changed;
        bool held = false, released = false;
        long tid = 0;
        std::vector<std::string> order;
        FilePusher::Hooks hooks;
        hooks.send = [&](const corvane::rdc::utils::BufferPtr&) {
            pusher->Stop();  // on the push's own thread
            return false;
        };
        hooks.finished = [&] {
            std::unique_lock<std::mutex> guard(lock);
            tid = kstest::ThreadId();
            held = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
            order.push_back("push ended");
        };
        pusher->Start(viewer::FileList, viewer::FileChunk, 1, {std::make_shared<cl::File>(dir.str(), "a", false)},
                      hooks);
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return held; }));
        }
        std::atomic<long> ownerTid{0};
        std::thread owner([&] {
            ownerTid = kstest::ThreadId();
            if (destroy)
                pusher.reset();
            else
                pusher->Stop();
            std::lock_guard<std::mutex> guard(lock);
            order.push_back("owner returned");
            changed.notify_all();
        });
        // The owner either returns at once or waits for the push thread (a futex wait).
        EXPECT_TRUE(kstest::Eventually([&] {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (!order.empty())
                    return true;
            }
            return ownerTid != 0 && kstest::ThreadWaitsIn(ownerTid, kstest::LockWaits());
        }));
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
            changed.notify_all();
        }
        owner.join();
        EXPECT_EQ(order, (std::vector<std::string>{"push ended", "owner returned"}));
        EXPECT_FALSE(fs::exists("/proc/self/task/" + std::to_string(tid)));
    }
}

// The folder of the previous pushed list is gone once the next list's first entry is handled.
TEST(ReceivedListTest, NextListRemovesThePreviousOneAtOnce) {
    desktoptest::ScopedEnv env;
    TempDir temp;
    env.Set("TMPDIR", temp.str());
    RDCConnection connection;
    for (int i = 0; i < 300; ++i) {
        corvane::rdc::received::Entry(connection, 1, "dir" + std::to_string(i % 10) + "/f" + std::to_string(i));
        ASSERT_TRUE(corvane::rdc::received::Chunk(connection, 1, reinterpret_cast<const uint8_t*>("x"), 1));
    }
    const std::string first = corvane::rdc::received::ListDirectory(1);
    ASSERT_TRUE(fs::exists(first + "/dir3/f13"));
    corvane::rdc::received::Entry(connection, 2, "next");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(corvane::rdc::received::ListDirectory(2)));
    corvane::rdc::received::RemoveCurrent(connection);
}

TEST_F(ClipboardTransferTest, SecondCopyStopsTheFirstPush) {
    Connect();
    session->GetConnection()->Quality = 0;  // 40 ms after every chunk: about 5 s for the big file
    auto big = Local("big", 2 << 20);
    auto small = Local("small", 5);
    ASSERT_TRUE(session->SendClipboardChanged(1, {big}));
    Sent first;
    ASSERT_TRUE(Next(first));
    EXPECT_EQ(first.payload, "big");
    ASSERT_TRUE(session->SendClipboardChanged(2, {small}));
    const auto rest = UntilEnd();
    ASSERT_FALSE(rest.empty());
    for (const Sent& m : rest)
        if (m.header.ListId == 1) {
            EXPECT_NE(m.header.Type, viewer::FileList) << "list 1 went on after the second copy";
        }
    EXPECT_EQ(rest.back().header.ListId, 2u);
    EXPECT_EQ(rest.back().header.Length, 0u);
}

TEST_F(ClipboardTransferTest, OffersAndRangesInModeTwo) {
    Connect();
    WaitForMode(2);
    auto a = Local("a", 300000), b = Local("b", 3);
    EXPECT_FALSE(session->SendClipboardChanged(5, {a, b}));
    EXPECT_TRUE(session->SendFileStream(5, a, false));
    EXPECT_TRUE(session->SendFileStream(5, b, false));
    EXPECT_TRUE(session->SendFileStream(5, nullptr, false));
    std::vector<std::string> offers;
    for (int i = 0; i < 3; ++i) {
        Sent sent;
        ASSERT_TRUE(Next(sent));
        ASSERT_EQ(sent.header.Type, viewer::FileOffer);
        offers.push_back(sent.payload + "/" + std::to_string(sent.header.FileSize));
    }
    EXPECT_EQ(offers, (std::vector<std::string>{"a/300000", "b/3", "/0"}));

    struct Case {
        uint32_t list, index;
        uint64_t offset;
        uint32_t length;
        size_t answered;
    } cases[] = {
        {5, 0, 0, 1000000, 131072}, {5, 0, 299990, 100, 10}, {5, 1, 0, 3, 3}, {9, 0, 0, 10, 0}, {5, 7, 0, 10, 0},
    };
    for (const Case& c : cases) {
        sharer.Send(FileRangeRequestMessage::Build(sharer::FileRangeRequest, c.list, c.index, c.offset, c.length));
        Sent sent;
        ASSERT_TRUE(Next(sent));
        EXPECT_EQ(sent.header.Type, viewer::FileRangeData);
        EXPECT_EQ(sent.header.ListId, c.list);
        EXPECT_EQ(sent.payload.size(), c.answered) << c.list << "/" << c.index << "@" << c.offset;
        if (c.answered) {
            EXPECT_EQ(sent.payload, ReadFile(files_ / (c.index ? "b" : "a")).substr(c.offset, c.answered));
        }
    }
    // Released lists are forgotten.
    sharer.Send(FileListReleaseMessage::Build(sharer::FileListRelease, 5));
    sharer.Send(FileRangeRequestMessage::Build(sharer::FileRangeRequest, 5, 1, 0, 3));
    Sent sent;
    ASSERT_TRUE(Next(sent));
    EXPECT_EQ(sent.payload.size(), 0u);
    EXPECT_TRUE(session->SendFileStreamEnd(5));
    ASSERT_TRUE(Next(sent));
    EXPECT_EQ(sent.header.Type, viewer::FileListRelease);
}

// A pushed entry and its chunks, as the sharer sends them.
void Push(ScriptedSharer& sharer, uint32_t list, const std::string& name, const std::vector<std::string>& chunks) {
    std::vector<uint8_t> entry(12 + name.size(), 0);
    entry[0] = sharer::FileList;
    Put32(entry.data() + 4, list);
    Put32(entry.data() + 8, static_cast<uint32_t>(name.size()));
    std::memcpy(entry.data() + 12, name.data(), name.size());
    sharer.Send(entry);
    for (const std::string& chunk : chunks) {
        std::vector<uint8_t> m(12 + chunk.size(), 0);
        m[0] = sharer::FileChunk;
        Put32(m.data() + 4, list);
        Put32(m.data() + 8, static_cast<uint32_t>(chunk.size()));
        std::memcpy(m.data() + 12, chunk.data(), chunk.size());
        sharer.Send(m);
    }
}

// Every path below the folder, relative to it.
std::set<std::string> Tree(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), folder).string());
    return out;
}

TEST_F(ClipboardTransferTest, PushedListsAreWrittenBelowTheTransferFolder) {
    Connect();
    Announce({Screen(1, 800, 600)});
    const std::string base = GetTransferDirectory();
    ASSERT_EQ(base, temp_ / ("rdc-" + std::to_string(geteuid())));
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Push(sharer, 7, "one.txt", {"hello ", "world"});
    Push(sharer, 7, "sub/two.bin", {std::string("\0\1\2", 3)});
    sharer.Send(FileListMessage::Build(sharer::FileList, 7, nullptr));
    Announce({Screen(1, 800, 600)});  // everything before it has been handled
    EXPECT_EQ(ReadFile(base + "/7/one.txt"), "hello world");
    EXPECT_EQ(ReadFile(base + "/7/sub/two.bin"), std::string("\0\1\2", 3));

    // Hostile names are refused; their chunks land nowhere, not even in the previous file.
    Push(sharer, 8, "good", {"g"});
    for (const std::string& name : {std::string("../escape"), std::string("/abs"), std::string("a//b"),
                                    std::string("a/./b"), std::string("a/../../b"), std::string("line\nfeed"),
                                    std::string("sub/")})
        Push(sharer, 8, name, {"bad"});
    Push(sharer, 9, "", {});  // a 0-length path is the end of a list, not an entry
    Announce({Screen(1, 800, 600)});
    EXPECT_TRUE(kstest::Eventually([&] { return !fs::exists(base + "/7"); }));
    EXPECT_EQ(Tree(base), (std::set<std::string>{"8", "8/good"}));
    EXPECT_EQ(ReadFile(base + "/8/good"), "g");
    EXPECT_EQ(Tree(temp_.str()), (std::set<std::string>{"rdc-" + std::to_string(geteuid()), "rdc-" +
                                                            std::to_string(geteuid()) + "/8",
                                                        "rdc-" + std::to_string(geteuid()) + "/8/good"}));

    // The session's end removes the list being received.
    session->Shutdown();
    EXPECT_FALSE(fs::exists(base + "/8"));
}

// A received file that cannot be written (a folder has its place) leaves its list unfinished: the
// list is not handed over as received, and the warning names the file; the next list, written
// whole, is handed over.
TEST_F(ClipboardTransferTest, ListWithAFileCutShortIsNotTakenForReceived) {
    Connect();
    Announce({Screen(1, 800, 600)});
    const std::string base = GetTransferDirectory();
    fs::create_directories(base + "/7/blocked");
    LogCapture log;
    const size_t before = journal->Of("finished").size();
    Push(sharer, 7, "fine.txt", {"ok"});
    Push(sharer, 7, "blocked", {"lost"});
    sharer.Send(FileListMessage::Build(sharer::FileList, 7, nullptr));
    Push(sharer, 8, "next.txt", {"whole"});
    sharer.Send(FileListMessage::Build(sharer::FileList, 8, nullptr));
    Announce({Screen(1, 800, 600)});  // everything before it has been handled
    EXPECT_EQ(journal->Of("finished").size(), before + 1);
    EXPECT_EQ(log.Count("received file 'blocked' of list 7 is incomplete"), 1u);
    EXPECT_EQ(log.Count("'fine.txt'"), 0u);
    EXPECT_EQ(ReadFile(base + "/8/next.txt"), "whole");
}

// A received file whose writes stall: a pipe in its place, opened by the test and not read.
class StalledWriteTest : public ClipboardTransferTest {
protected:
    void TearDown() override {
        // The stalled writes go on once the pipe is read; then the session can end.
        Drain(written);
        if (offering.valid())
            offering.wait();
        ClipboardTransferTest::TearDown();
        if (pipeReader >= 0)
            ::close(pipeReader);
    }
    // Reads the pipe until total bytes came or nothing comes for 10 s.
    void Drain(size_t total) {
        char buffer[65536];
        while (pipeReader >= 0 && drained < total) {
            pollfd p = {pipeReader, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return;
            const ssize_t got = ::read(pipeReader, buffer, sizeof(buffer));
            if (got <= 0)
                return;
            drained += static_cast<size_t>(got);
        }
    }
    // Bytes waiting in the pipe.
    int Waiting() {
        int waiting = 0;
        return ::ioctl(pipeReader, FIONREAD, &waiting) == 0 ? waiting : -1;
    }

    int pipeReader = -1;
    size_t written = 0, drained = 0;
    std::future<bool> offering;
};

// While a write of a received file stalls (a slow disk), the session's other clipboard and file
// work goes on: the sharer's offer and range request on another transport are handled and
// answered, and a local offer goes out. The list completes once the writes go on.
TEST_F(StalledWriteTest, StalledWriteHoldsUpNoOtherFileWork) {
    Connect();
    ScriptedSharer second{"second"};
    session->AddTransport(second.MakeTransport(), 5);
    WaitForMode(2);
    const std::string folder = GetTransferDirectory() + "/7";
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder + "/slow").c_str(), 0600), 0);
    pipeReader = ::open((folder + "/slow").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipeReader, 0);
    const int capacity = ::fcntl(pipeReader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Chunks enough to fill the pipe and more: a write waits.
    const size_t chunks = static_cast<size_t>(capacity) / 16384 + 2;
    written = chunks * 16384;
    Push(sharer, 7, "slow", std::vector<std::string>(chunks, std::string(16384, 'x')));
    ASSERT_TRUE(kstest::Eventually([&] { return Waiting() >= capacity && kstest::OtherThreadWaitsIn({SYS_write}); }));

    // The sharer offers a file (of the same list: the chunks still go to the pushed file) and
    // asks for a range on its other transport: both are handled, the answer goes out on the
    // best transport.
    auto offered = Local("offered", 3);
    second.Send(FileOfferMessage::Build(sharer::FileOffer, 7, offered, false));
    second.Send(FileRangeRequestMessage::Build(sharer::FileRangeRequest, 9, 0, 0, 10));
    Sent sent;
    ASSERT_TRUE(Next(sent));
    EXPECT_EQ(sent.header.Type, viewer::FileRangeData);
    EXPECT_EQ(sent.header.ListId, 9u);
    // The operator copies a file meanwhile: its offer goes out.
    auto self = session;
    offering = std::async(std::launch::async, [self, offered] { return self->SendFileStream(5, offered, false); });
    ASSERT_EQ(offering.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(offering.get());
    ASSERT_TRUE(Next(sent));
    EXPECT_EQ(sent.header.Type, viewer::FileOffer);
    EXPECT_EQ(sent.payload, "offered");
    EXPECT_GE(Waiting(), capacity);  // all of it while the write waited

    Drain(written);
    EXPECT_EQ(drained, written);
    sharer.Send(FileListMessage::Build(sharer::FileList, 7, nullptr));
    Announce({Screen(1, 800, 600)});
}

// The session's clipboard on an X server of its own, with xclip as the operator's other program.
class LocalClipboardTest : public ClipboardTransferTest {
protected:
    void SetUp() override {
        ClipboardTransferTest::SetUp();
        previousHandler_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        server_ = std::make_unique<desktoptest::XServer>("1280x800x24");
        ASSERT_TRUE(server_->ok());
        env_.Set("DISPLAY", server_->name());
    }
    void TearDown() override {
        ClipboardTransferTest::TearDown();
        server_.reset();
        XSetErrorHandler(previousHandler_);
    }
    // xclip -o for the target; empty when it fails.
    std::string Read(const std::string& target) {
        const std::string file = files_ / "out";
        if (server_->Run({"sh", "-c", "xclip -selection clipboard -o -t '" + target + "' > '" + file + "'"}) != 0)
            return std::string();
        return ReadFile(file);
    }
    std::unique_ptr<kstest::Process> Offer(const std::string& target, const std::string& content) {
        const std::string file = files_ / "in";
        WriteFile(file, content);
        return std::make_unique<kstest::Process>(std::vector<std::string>{
            "env", "DISPLAY=" + server_->name(), "xclip", "-selection", "clipboard", "-quiet", "-i", "-t", target,
            file});
    }

    XErrorHandler previousHandler_ = nullptr;
    std::unique_ptr<desktoptest::XServer> server_;
};

cl::Image Picture(int width, int height, int stride, uint8_t seed) {
    cl::Image image;
    image.Width = width;
    image.Height = height;
    image.PixelStride = stride;
    const size_t size = size_t(width) * height * stride;
    image.Data = std::shared_ptr<unsigned char[]>(new unsigned char[size]);
    for (size_t i = 0; i < size; ++i)
        image.Data[i] = static_cast<unsigned char>(seed + i * 13);
    if (stride == 4)
        for (size_t i = 3; i < size; i += 4)
            image.Data[i] = 255;
    return image;
}

TEST_F(LocalClipboardTest, CopiesTravelBothWays) {
    Connect();
    Announce({Screen(1, 800, 600)});

    // The operator's copies reach the sharer.
    {
        auto xclip = Offer("UTF8_STRING", "from the operator\r\n");
        Sent sent;
        ASSERT_TRUE(Next(sent));
        EXPECT_EQ(sent.header.Type, viewer::CutText);
        EXPECT_EQ(sent.payload, "from the operator\n");
    }
    {
        const auto bmp = cl::EncodeBmp(Picture(9, 4, 3, 1));
        auto xclip = Offer("image/bmp", std::string(bmp.begin(), bmp.end()));
        Sent sent;
        ASSERT_TRUE(Next(sent));
        EXPECT_EQ(sent.header.Type, viewer::ClipboardImage);
        EXPECT_EQ(sent.header.Width, 9u);
        EXPECT_EQ(sent.header.Height, 4u);
    }

    // The sharer's reach the operator's other programs.
    sharer.Send(CutTextMessage::Build(sharer::CutText, "from the sharer"));
    EXPECT_TRUE(kstest::Eventually([&] { return Read("UTF8_STRING") == "from the sharer"; }));

    const cl::Image picture = Picture(16, 8, 4, 3);
    sharer.Send(ClipboardImageMessage::Build(sharer::ClipboardImage, picture));
    std::string bmp;
    ASSERT_TRUE(kstest::Eventually([&] { return !(bmp = Read("image/bmp")).empty(); }));
    cl::Image got = cl::DecodeBmp(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size());
    ASSERT_TRUE(got.Data);
    EXPECT_EQ(got.Width, 16);
    EXPECT_EQ(got.Height, 8);

    // Raw pixels that do not fill the announced size are dropped; the picture stays.
    std::vector<uint8_t> shortRaw(20 + 10, 0);
    shortRaw[0] = sharer::ClipboardImage;
    Put16(shortRaw.data() + 4, 4);
    Put16(shortRaw.data() + 6, 4);
    shortRaw[8] = 4;
    Put32(shortRaw.data() + 12, EncodingType::Raw);
    Put32(shortRaw.data() + 16, 10);
    sharer.Send(shortRaw);
    Announce({Screen(1, 800, 600)});
    EXPECT_EQ(Read("image/bmp"), bmp);

    // A pushed list lands on the clipboard once complete, its files closed.
    Push(sharer, 11, "pushed file.txt", {"abc", "def"});
    sharer.Send(FileListMessage::Build(sharer::FileList, 11, nullptr));
    const std::string uri = "file://" + GetTransferDirectory() + "/11/pushed%20file.txt";
    EXPECT_TRUE(kstest::Eventually([&] { return Read("text/uri-list") == uri; }));
    EXPECT_EQ(ReadFile(GetTransferDirectory() + "/11/pushed file.txt"), "abcdef");
}

TEST(TransferDirectoryTest, PlantedOrForeignFoldersAreNotUsed) {
    TempDir notFolder;
    WriteFile(notFolder / "file", "x");
    desktoptest::ScopedEnv env;
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        TempDir temp, elsewhere;
        desktoptest::ScopedEnv inner;
        inner.Set("TMPDIR", temp.str());
        const std::string shared = temp / ("rdc-" + std::to_string(geteuid()));
        if (kind == 0) {
            ASSERT_EQ(symlink(elsewhere.str().c_str(), shared.c_str()), 0);
        } else if (kind == 1) {
            ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
            ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
        } else {
            WriteFile(shared, "a file");
        }
        const std::string used = GetTransferDirectory();
        ASSERT_FALSE(used.empty());
        EXPECT_NE(used, shared);
        struct stat st;
        ASSERT_EQ(lstat(used.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_TRUE(fs::is_empty(elsewhere.str()));
        fs::remove_all(used);
    }
    env.Set("TMPDIR", notFolder / "file");  // not a folder: a fresh folder elsewhere or none, never a throw
    EXPECT_NO_THROW(GetTransferDirectory());
}

TEST(ReceivedNameTest, OnlyPlainRelativeNames) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {{"a", true},          {"a/b/c.txt", true}, {"é ü", true},         {"", false},
                 {"/a", false},        {"a/", false},       {"a//b", false},       {".", false},
                 {"a/./b", false},     {"..", false},       {"a/../b", false},     {"a\tb", false},
                 {"a\x7f", false},     {"...", true},       {std::string(4096, 'x'), true},
                 {std::string(4097, 'x'), false}};
    for (const Case& c : cases)
        EXPECT_EQ(corvane::rdc::IsSafeReceivedName(c.name), c.ok) << c.name.substr(0, 20);
}

}  // namespace
}  // namespace rdctest
