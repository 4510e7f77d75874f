/*
 * Tests small core helpers against fixed answers or the system's own results: thread names,
 * clocks, random bytes, text and digest coding, error text, sleeping, and reads and writes that go
 * on until the whole length is done. The thread name tests run on a fresh thread, so a name set
 * there neither reaches the test runner's thread nor comes from an earlier test. The descriptor
 * tests use a Unix socket pair for data in pieces and for a closed peer, and a temporary file for
 * bulk data.
 */
#include "common/Core/Utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "tests/support/TempDir.h"

namespace core = orvandel::Core;

TEST(ThreadName, KeepsFirst127CharactersOfALongName) {
    std::thread([] {
        const std::string name(200, 'x');
        core::SetThreadName(name.c_str());
        EXPECT_EQ(std::string(core::GetThreadName()), std::string(127, 'x'));
        // A shorter name must replace the long one whole, with no leftover x characters behind it.
        core::SetThreadName("short");
        EXPECT_STREQ(core::GetThreadName(), "short");
    }).join();
}

TEST(ThreadName, UnnamedThreadShowsItsIdAndKeepsIt) {
    std::thread([] {
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%p", reinterpret_cast<void*>(pthread_self()));
        EXPECT_STREQ(core::GetThreadName(), expected);
        EXPECT_STREQ(core::GetThreadName(), expected);
    }).join();
}

TEST(Clocks, AreInMilliseconds) {
    const int64_t wall = core::GetWallClockMs();
    const int64_t expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The two clocks are read one after the other, so they may differ a little. Five seconds of
    // slack allows for that, while a value in seconds or microseconds would still miss by far.
    EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(expected), 5000.0);
    const int64_t a = core::GetMonotonicMs();
    const int64_t b = core::GetMonotonicMs();
    // Both readings may fall in the same millisecond, so equal values are fine.
    EXPECT_LE(a, b);
}

TEST(Random, IsNonNegativeAndBytesVary) {
    for (int i = 0; i < 100; ++i)
        EXPECT_GE(core::Random(), 0);
    EXPECT_TRUE(core::RandomBytes(0).empty());
    // 16 random bytes repeating is a 2^-128 event: a constant here means a broken source.
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 8; ++i)
        seen.insert(core::RandomBytes(16));
    EXPECT_EQ(seen.size(), 8u);
}

TEST(PercentDecode, DecodesWholeCodesAndKeepsEverythingElse) {
    // In "%%41" the first percent sign is followed by "%4", which is no code, so it is kept and
    // decoding resumes at the very next character, where "%41" gives A. A plus sign stays a plus
    // sign. The decoded zero byte needs an explicit length of 3, since a plain literal would end
    // at it.
    const struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"", ""},
        {"a+b c", "a+b c"},
        {"%41%2f%2F", "A//"},
        {"%C3%A9", "\xC3\xA9"},
        {"%zz%4%", "%zz%4%"},  // not two hexadecimal digits: kept
        {"%%41", "%A"},
        {"x%00y", std::string("x\0y", 3)},
        {"100%", "100%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::PercentDecode(c.text), c.decoded) << c.text;
}

TEST(Base64, EncodesKnownVectorsOnOneLine) {
    struct Case {
        std::string in, out;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        std::string text;
        ASSERT_TRUE(core::Base64Encode(std::vector<uint8_t>(c.in.begin(), c.in.end()), text));
        EXPECT_EQ(text, c.out);
        std::vector<uint8_t> back;
        ASSERT_TRUE(core::Base64Decode(text, back));
        EXPECT_EQ(std::string(back.begin(), back.end()), c.in);
    }
    // 100 bytes make 33 groups of three and one byte over, so 34 groups of four characters: 136.
    // The text is long enough to show line breaks from an encoder that wraps its output.
    std::vector<uint8_t> hundred(100, 0xAB);
    std::string text;
    ASSERT_TRUE(core::Base64Encode(hundred, text));
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Base64, FailuresLeaveTheOutputAlone) {
    std::string text = "unchanged";
    EXPECT_FALSE(core::Base64Encode({}, text));
    EXPECT_EQ(text, "unchanged");
    std::vector<uint8_t> out{1, 2, 3};
    // One text for each way to fail: nothing at all, a length that is not a multiple of four, and
    // characters outside the alphabet. Empty input counts as a failure in both directions.
    for (const char* bad : {"", "abc", "!!!!"}) {
        EXPECT_FALSE(core::Base64Decode(bad, out)) << bad;
        EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    }
}

TEST(MD5, MatchesRfc1321Vectors) {
    EXPECT_EQ(core::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(core::MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(core::MD5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    std::vector<uint8_t> digest;
    ASSERT_TRUE(core::MD5("abc", digest));
    EXPECT_EQ(digest.size(), 16u);
    // The raw digest must agree with the hexadecimal form above, which starts with 90 for the same
    // input.
    EXPECT_EQ(digest[0], 0x90);
}

TEST(ErrorString, IsTheCLibraryText) {
    EXPECT_EQ(core::ErrorString(ENOENT), std::string(strerror(ENOENT)));
}

TEST(Sleep, TakesWholeSeconds) {
    auto start = std::chrono::steady_clock::now();
    core::Sleep(1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // The clock starts afresh, so the full second slept above does not count against the limit
    // below.
    start = std::chrono::steady_clock::now();
    core::Sleep(0);
    core::Sleep(-3);
    // Neither waits a second; a busy machine may still hold the thread a while.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(FullReadsAndWrites, ReadGathersPiecesAndStopsShortAtTheEndOfTheStream) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The pieces hold 3 + 5 + 3 + 2 = 13 bytes, so a read of 11 spans several writes and leaves 2.
    // Closing the descriptor here is what ends the stream; without it the last read would wait
    // forever for its 16 bytes.
    std::thread writer([fd = fds[1]] {
        for (const std::string part : {"hel", "lo wo", "rld", "!!"})
            ASSERT_TRUE(core::WriteFully(fd, part.data(), part.size()));
        close(fd);
    });
    char buf[16] = {};
    EXPECT_EQ(core::ReadFully(fds[0], buf, 11), 11u);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    // Only two bytes are left before the writer closes: the count says so.
    EXPECT_EQ(core::ReadFully(fds[0], buf, sizeof(buf)), 2u);
    EXPECT_EQ(std::string(buf, 2), "!!");
    writer.join();
    close(fds[0]);
}

TEST(FullReadsAndWrites, WriteToAVanishedPeerFailsWithoutSigPipe) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    // Cleared so that the EPIPE seen below can only come from this write.
    errno = 0;
    // Default SIGPIPE handling here: a plain write would end the test process.
    EXPECT_FALSE(core::WriteFully(fds[0], "x", 1));
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
}

TEST(FullReadsAndWrites, WritesWholeFilesAndReadsThemBack) {
    kstest::TempDir dir;
    const std::string path = dir / "data";
    // Three megabytes of a pattern that runs through all 256 byte values before it repeats, so a
    // lost or shifted piece shows unless it is a multiple of 256 bytes.
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The same function must serve plain files too, where a socket-only call such as send fails
    // with ENOTSOCK.
    EXPECT_TRUE(core::WriteFully(fd, data.data(), data.size()));
    close(fd);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Ten bytes more than the file holds, so the read has to meet the end of the file and return
    // the shorter count.
    std::string back(data.size() + 10, '\0');
    EXPECT_EQ(core::ReadFully(fd, &back[0], back.size()), data.size());
    back.resize(data.size());
    // Compared as a bool so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(back == data);
    close(fd);
}
