/*
 * Sends log statements through real file writers in temporary directories and checks the text that
 * arrives, then checks how rotating files are shifted, dropped and emptied. A statement passes
 * from a Logger through its channel's level to the writers registered on that channel. Levels and
 * registrations outlive a single Logger, so the tests use separate channel numbers, and a level
 * that would disturb other tests is put back. Writers belong to the test and are registered by raw
 * pointer, so each must be removed from its channel before it is destroyed.
 */
#include "common/Core/Logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "common/Core/Utils.h"
#include "common/Core/WorkLoop.h"
#include "tests/support/TempDir.h"

namespace logging = orvandel::Core::Logging;
namespace fs = std::filesystem;

namespace {

// Splits at newlines without adding an empty entry for a final newline: "a\n\nb\n" gives "a", ""
// and "b". A last piece with no newline is kept as a line, so a half-written line would show up in
// the counts.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A file writer on a fresh file, registered on its own channel.
struct FileChannel {
    // The default level 5 lets verbose statements through. The level stays set on the channel
    // after this object ends; only the writer is taken off again.
    explicit FileChannel(int channel, int level = 5) : channel(channel) {
        writer.reset(logging::CreateFileWriter(dir / "log.txt"));
        logging::SetLevel(level, channel);
        logging::AddWriter(writer.get(), channel);
    }
    // Runs before the members are destroyed, so the channel no longer holds the raw pointer when
    // the unique_ptr deletes the writer.
    ~FileChannel() { logging::RemoveWriter(writer.get(), channel); }
    std::string Text() const { return kstest::ReadFile(dir / "log.txt"); }

    // Members are destroyed in reverse order, so the writer goes before the directory its file
    // lives in.
    kstest::TempDir dir;
    int channel;
    std::unique_ptr<logging::FileWriter> writer;
};

}  // namespace

// The name ends at the parenthesis, and the leading return type, qualifiers and the orvandel::
// prefix go. Other namespaces stay, as the corvane row shows, and a null or empty signature gives
// an empty name.
TEST(Logging, ScopeNameFromSignatures) {
    struct Case {
        const char* signature;
        const char* name;
    } cases[] = {
        {"void orvandel::Core::WorkLoop::Worker()", "Core::WorkLoop::Worker"},
        {"virtual bool RDCH264Codec::AdjustQuality(double)", "RDCH264Codec::AdjustQuality"},
        {"bool {anonymous}::Proxy::InitSOCKS5(int) const", "{anonymous}::Proxy::InitSOCKS5"},
        {"std::__cxx11::string trim_quotes(const string&)", "trim_quotes"},
        {"corvane::ks2::chat::Session::Impl::Login(const string&, const string&, const string&, const "
         "string&, const string&, bool)::<lambda()>",
         "corvane::ks2::chat::Session::Impl::Login"},
        {"hub", "hub"},
        {"", ""},
        {nullptr, ""},
        {"static void orvandel::Net::Info::Start()", "Net::Info::Start"},
        {"const char* orvandel::Core::GetThreadName()", "Core::GetThreadName"},
        {"char *orvandel::Foo::Bar(int)", "Foo::Bar"},
        {"orvandel::Core::WorkLoop::WorkLoop(const char*)", "Core::WorkLoop::WorkLoop"},
        // Only the text before the first blank is dropped as the return type.
        {"struct orvandel::X orvandel::Y::Z()", "X orvandel::Y::Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logging::ScopeName(c.signature), c.name) << (c.signature ? c.signature : "(null)");
}

// A signature with a parenthesis is shortened to 127 characters, while a plain name of 200 comes
// back whole. Callers can't rely on one upper bound for the length.
TEST(Logging, NameIsCutAt127CharactersOnlyBeforeAParenthesis) {
    const std::string longName = "void a::" + std::string(200, 'b') + "()";
    EXPECT_EQ(logging::ScopeName(longName.c_str()).size(), 127u);
    const std::string noParen = std::string(200, 'c');
    EXPECT_EQ(logging::ScopeName(noParen.c_str()), noParen);
}

TEST(Logging, LineLayout) {
    FileChannel ch(11);
    // The thread name is set on a short-lived thread so that it doesn't stick to the one running
    // the tests. The join makes sure the line is written before the file is read.
    std::thread([&] {
        orvandel::Core::SetThreadName("tester");
        logging::Logger("void orvandel::Core::Test::Run()", 11).Info("value %d", 42);
    }).join();
    const auto lines = Lines(ch.Text());
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The timestamp takes 8+1+6+1+3 = 19 characters. Core::Test::Run has 15 letters, and the 36
    // blanks after it fill a scope column of 50 plus one separating blank. Changing a column width
    // means changing these counts.
    std::regex layout(R"(^\d{8}\.\d{6}\.\d{3} INF {33}tester -- Core::Test::Run {36}value 42$)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

TEST(Logging, LevelsFilterAndUnknownLevelShowsQuestionMarks) {
    FileChannel ch(12, 4);
    logging::Logger log("f", 12);
    log.Verbose("dropped");
    log.Debug("kept %s", "debug");
    log.Error("kept error");
    // Level 9 is above the channel's 4 and the line is still written, so Log with an explicit
    // level doesn't filter the way Verbose and Debug do.
    log.Log(9, "odd level");
    const auto lines = Lines(ch.Text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" DBG "), std::string::npos);
    EXPECT_NE(lines[1].find(" ERR "), std::string::npos);
    EXPECT_NE(lines[2].find(" ??? "), std::string::npos);
}

// Both a level and a writer are needed before a line comes out, so each half is tried alone. A
// channel that nobody configured reads as level 0.
TEST(Logging, ChannelsWithoutLevelOrWritersPrintNothing) {
    kstest::TempDir dir;
    std::unique_ptr<logging::FileWriter> w(logging::CreateFileWriter(dir / "a.txt"));
    logging::AddWriter(w.get(), 13);  // writer but no level
    logging::Logger(nullptr, 13).Error("nothing");
    logging::SetLevel(5, 14);  // level but no writer
    logging::Logger(nullptr, 14).Error("nothing");
    EXPECT_EQ(kstest::ReadFile(dir / "a.txt"), "");
    EXPECT_EQ(logging::Logger(nullptr, 99).GetLevel(), 0);
    logging::RemoveWriter(w.get(), 13);
}

TEST(Logging, WriterAddedTwiceGetsEachLineOnce) {
    FileChannel ch(15);
    // FileChannel has already registered this writer, so this is the duplicate; without the check
    // for it the line would appear twice.
    logging::AddWriter(ch.writer.get(), 15);
    logging::Logger(nullptr, 15).Error("once");
    EXPECT_EQ(Lines(ch.Text()).size(), 1u);
}

TEST(Logging, LevelIsFixedWhenTheLoggerIsMade) {
    FileChannel ch(16, 1);
    // Takes the channel's level 1 with it. Raising the channel to 5 afterwards reaches only
    // loggers made later, so one of the two Debug lines is written.
    logging::Logger early(nullptr, 16);
    logging::SetLevel(5, 16);
    early.Debug("dropped: made at level 1");
    logging::Logger(nullptr, 16).Debug("kept");
    EXPECT_EQ(Lines(ch.Text()).size(), 1u);
}

// Statements written the usual way: ORV_LOGGER makes the scope name once for the site and
// reads the channel's level at every statement.
namespace orvandel {
namespace logtest {

void SiteStatement(int n) {
    // Unlike a Logger object made by hand, this follows later level changes, which the test below
    // relies on when it moves channel 0 between calls.
    ORV_LOGGER(log);
    log.Debug("site %d", n);
}

// The same line from a Logger made from the signature, for comparison.
void SignatureStatement(int n) {
    // __PRETTY_FUNCTION__ is the full signature as GCC and Clang spell it; it is cut down to
    // logtest::SignatureStatement for the scope column.
    orvandel::Core::Logging::Logger(__PRETTY_FUNCTION__, 0).Debug("site %d", n);
}

}  // namespace logtest
}  // namespace orvandel

TEST(Logging, SiteLoggerReadsTheLevelOfEachStatementAndWritesTheSameLine) {
    // Channel 0 is also used outside this test, so its level is saved here and restored before the
    // checks. The ASSERT below can return early and would otherwise skip the restore.
    const int previous = logging::GetLevel(0);
    FileChannel ch(0, logging::kInfo);
    orvandel::logtest::SiteStatement(1);  // first use of the site, dropped at level 3
    logging::SetLevel(logging::kDebug, 0);
    orvandel::logtest::SiteStatement(2);
    orvandel::logtest::SignatureStatement(2);
    // Level 0 turns the channel off, so statement 3 is dropped at a site that has already written
    // a line.
    logging::SetLevel(0, 0);
    orvandel::logtest::SiteStatement(3);
    logging::SetLevel(previous, 0);

    const auto lines = Lines(ch.Text());
    ASSERT_EQ(lines.size(), 2u) << ch.Text();
    EXPECT_NE(lines[0].find(" logtest::SiteStatement "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" site 2"), std::string::npos) << lines[0];
    // Past the timestamp the two lines differ only in the function name.
    std::string fromSignature = lines[1].substr(19);
    const std::string name = "SignatureStatement";
    // SignatureStatement has 18 letters and SiteStatement 13, so five blanks are added to keep the
    // scope column at its width. The rest of the line can then be compared character by character.
    fromSignature.replace(fromSignature.find(name), name.size(), "SiteStatement     ");
    EXPECT_EQ(lines[0].substr(19), fromSignature);
}

// One channel number is large and one negative, so levels must work without the number being a
// small array index. LevelSlot has to lead to the same value that GetLevel returns.
TEST(Logging, ChannelsOutsideTheUsualRangeKeepTheirLevels) {
    for (int channel : {1000, -3}) {
        EXPECT_EQ(logging::Logger(nullptr, channel).GetLevel(), 0) << channel;
        FileChannel ch(channel, logging::kDebug);
        EXPECT_EQ(logging::GetLevel(channel), logging::kDebug);
        EXPECT_EQ(*logging::LevelSlot(channel), logging::kDebug);
        logging::Logger log(nullptr, channel);
        log.Verbose("dropped");
        log.Debug("kept");
        const auto lines = Lines(ch.Text());
        ASSERT_EQ(lines.size(), 1u) << channel;
        EXPECT_NE(lines[0].find(" DBG "), std::string::npos) << lines[0];
        // FileChannel leaves the level behind. Setting it to 0 lets the first check of the loop
        // hold again if the test is repeated in the same process.
        logging::SetLevel(0, channel);
    }
}

// Each tag is written as # before it and a semicolon after it, directly behind the scope name, so
// 7 and x give #7;#x;.
TEST(Logging, TagsFollowTheScopeAndCopiesKeepThem) {
    FileChannel ch(23);
    logging::Logger copied(nullptr, 23);
    {
        auto tagged = std::make_unique<logging::Logger>("void orvandel::Core::Test::Run()", 23);
        tagged->AddTag("7");
        tagged->AddTag("x");
        logging::Logger copy(*tagged);
        copied = *tagged;
        // The original is destroyed before either copy writes, so a copy that still pointed at its
        // scope or tags would read freed memory. One copy comes from the constructor, the other
        // from assignment.
        tagged.reset();
        copy.Error("from the copy");
    }
    copied.Error("from the assigned");
    const auto lines = Lines(ch.Text());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_NE(line.find(" -- Core::Test::Run#7;#x; "), std::string::npos) << line;
}

TEST(Logging, LongMessageIsCutTo16383BytesAndEmptyMessageKeepsHeader) {
    FileChannel ch(17);
    const std::string big(40000, 'z');
    logging::Logger(nullptr, 17).Error("%s", big.c_str());
    logging::Logger(nullptr, 17).Error("%s", "");
    const std::string text = ch.Text();
    size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    // first is the index of the newline, so first + 1 is the length of the whole line. The limit
    // of 16383 thus covers header, message and newline together, and a cut line still ends in a
    // newline.
    EXPECT_EQ(first + 1, 16383u);
    const std::string second = text.substr(first + 1);
    // Empty scope is 50 blanks, then the one blank before the (empty) message.
    const std::string tail = " -- " + std::string(50, ' ') + " \n";
    ASSERT_GE(second.size(), tail.size());
    EXPECT_EQ(second.substr(second.size() - tail.size()), tail);
}

TEST(Logging, TagColumnShowsTheWorkLoopOperation) {
    FileChannel ch(18);
    auto loop = orvandel::Core::WorkLoop::Create("tagged");
    loop->Launch(1);
    // PostAndWait returns after the statement has run, so the lines arrive in order. Operations
    // are numbered from 1 in two hex digits: the tenth, lines[9], shows 0A. Outside a loop the
    // column holds two dashes.
    for (int i = 0; i < 10; ++i)
        loop->PostAndWait([] { logging::Logger(nullptr, 18).Error("in loop"); });
    loop->Terminate(false);
    logging::Logger(nullptr, 18).Error("outside");
    const auto lines = Lines(ch.Text());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_NE(lines[9].find(" 0A "), std::string::npos) << lines[9];
    EXPECT_NE(lines[10].find(" -- "), std::string::npos) << lines[10];
}

TEST(Logging, LinesFromManyThreadsAreWholeAndUnmixed) {
    FileChannel ch(19);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread has its own letter and length, from 200 for thread 0 to 459 for thread
            // 7, and its number stands at both ends of the line. A mix of two lines would break at
            // least one of these.
            const std::string body(200 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                logging::Logger(nullptr, 19).Error("<%d|%s|%d>", t, body.c_str(), t);
        });
    for (auto& th : threads)
        th.join();
    const std::string text = ch.Text();
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::regex whole(R"(.* <(\d)\|([a-h]+)\|(\d)>$)");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(m[3], m[1]);
        EXPECT_EQ(m[2].str(), std::string(200 + t * 37, static_cast<char>('a' + t)));
    }
    // The writer's own count must match the file exactly, since the rotating writer decides by
    // such a count when to rotate.
    EXPECT_EQ(ch.writer->ByteCount(), static_cast<int64_t>(text.size()));
}

// ---- rotation ----------------------------------------------------------------------------

TEST(RotatingLog, ShiftsBackupsAndSkipsGaps) {
    // There is no gui.1.log at the start. Backups still move up by one each: 2 becomes 3, the
    // current file becomes 1, and number 2 is then missing.
    kstest::TempDir dir;
    kstest::WriteFile(dir / "gui.log", "current\n");
    kstest::WriteFile(dir / "gui.2.log", "two\n");
    std::unique_ptr<logging::RotatingFileWriter> w(
        logging::CreateRotatingFileWriter(dir.str(), "gui", ".log", 1 << 20, 5));
    w->Rotate();
    EXPECT_EQ(kstest::ReadFile(dir / "gui.1.log"), "current\n");
    EXPECT_EQ(kstest::ReadFile(dir / "gui.3.log"), "two\n");
    EXPECT_FALSE(fs::exists(dir / "gui.2.log"));
    EXPECT_TRUE(fs::exists(dir / "gui.log"));
    EXPECT_EQ(fs::file_size(dir / "gui.log"), 0u);
}

// With a count of 3, the old number 3 is overwritten rather than moved to 4: 2 goes to 3, 1 to 2,
// and the current file to 1.
TEST(RotatingLog, OldestBackupIsDroppedAfterFileCount) {
    kstest::TempDir dir;
    for (int k = 1; k <= 3; ++k)
        kstest::WriteFile(dir / ("gui." + std::to_string(k) + ".log"), std::to_string(k));
    kstest::WriteFile(dir / "gui.log", "c");
    std::unique_ptr<logging::RotatingFileWriter> w(
        logging::CreateRotatingFileWriter(dir.str(), "gui", ".log", 1 << 20, 3));
    w->Rotate();
    EXPECT_EQ(kstest::ReadFile(dir / "gui.1.log"), "c");
    EXPECT_EQ(kstest::ReadFile(dir / "gui.2.log"), "1");
    EXPECT_EQ(kstest::ReadFile(dir / "gui.3.log"), "2");
    EXPECT_FALSE(fs::exists(dir / "gui.4.log"));
}

TEST(RotatingLog, RotatesAfterTheLineThatPassesTheLimit) {
    kstest::TempDir dir;
    std::unique_ptr<logging::RotatingFileWriter> w(
        logging::CreateRotatingFileWriter(dir.str(), "gui", ".log", 1000, 5));
    logging::SetLevel(5, 20);
    logging::AddWriter(w.get(), 20);
    const std::string chunk(300, 'q');
    int lines = 0;
    // A line has 300 letters, a 50-column scope and a newline, so three lines already pass 1000
    // bytes. The cap of 100 ends the loop if no rotation happens.
    while (!fs::exists(dir / "gui.1.log") && lines < 100) {
        logging::Logger(nullptr, 20).Error("%s", chunk.c_str());
        ++lines;
    }
    // Done before the ASSERT, which returns from the test on failure and would leave the channel
    // pointing at a deleted writer.
    logging::RemoveWriter(w.get(), 20);
    ASSERT_TRUE(fs::exists(dir / "gui.1.log"));
    EXPECT_GT(fs::file_size(dir / "gui.1.log"), 1000u);  // the line that crossed stays in it
    EXPECT_EQ(fs::file_size(dir / "gui.log"), 0u);
    EXPECT_EQ(w->ByteCount(), 0);
}

// Exactly 1000 bytes already counts as full when the writer is created, so the old content becomes
// the first backup before any line is written.
TEST(RotatingLog, FileAtOrOverTheLimitAtStartIsRotatedFirst) {
    kstest::TempDir dir;
    kstest::WriteFile(dir / "gui.log", std::string(1000, 'o'));
    std::unique_ptr<logging::RotatingFileWriter> w(
        logging::CreateRotatingFileWriter(dir.str(), "gui", ".log", 1000, 5));
    EXPECT_EQ(fs::file_size(dir / "gui.1.log"), 1000u);
    EXPECT_EQ(fs::file_size(dir / "gui.log"), 0u);
}

// With no backups allowed, the 50 old bytes over the limit of 10 are discarded on creation instead
// of being moved to gui.1.log.
TEST(RotatingLog, CountZeroEmptiesTheFileInPlace) {
    kstest::TempDir dir;
    kstest::WriteFile(dir / "gui.log", std::string(50, 'o'));
    std::unique_ptr<logging::RotatingFileWriter> w(
        logging::CreateRotatingFileWriter(dir.str(), "gui", ".log", 10, 0));
    EXPECT_EQ(fs::file_size(dir / "gui.log"), 0u);
    EXPECT_FALSE(fs::exists(dir / "gui.1.log"));
}

// The 3200 lines make roughly ten files of 64 KiB, well below the 50 backups allowed, so none is
// dropped and all of them can be measured.
TEST(RotatingLog, ConcurrentWritersRotateOncePerOverflow) {
    kstest::TempDir dir;
    std::unique_ptr<logging::RotatingFileWriter> w(
        logging::CreateRotatingFileWriter(dir.str(), "gui", ".log", 64 * 1024, 50));
    logging::SetLevel(5, 21);
    logging::AddWriter(w.get(), 21);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 400; ++i)
                logging::Logger(nullptr, 21).Error("%0100d", i);
        });
    for (auto& th : threads)
        th.join();
    logging::RemoveWriter(w.get(), 21);
    // Every backup but the current file must be a full one: a double rotation would leave a
    // nearly empty backup behind.
    size_t total = fs::file_size(dir / "gui.log");
    for (int k = 1; fs::exists(dir / ("gui." + std::to_string(k) + ".log")); ++k) {
        const auto size = fs::file_size(dir / ("gui." + std::to_string(k) + ".log"));
        // Strictly greater, because the line that passes the limit is written before the rotation.
        EXPECT_GT(size, 64u * 1024) << k;
        total += size;
    }
    EXPECT_GT(total, 0u);
}

// The backup number goes between stem and extension, so app.txt has app.2.txt as its second
// backup.
TEST(RotatingLog, PathFormSplitsDirectoryStemAndExtension) {
    kstest::TempDir dir;
    std::unique_ptr<logging::RotatingFileWriter> w(logging::CreateRotatingFileWriter(dir / "app.txt", 100, 2));
    EXPECT_EQ(w->CurrentPath(), dir / "app.txt");
    EXPECT_EQ(w->BackupPath(2), dir / "app.2.txt");
}

// Creation must still return a writer when the file can't be opened, since the test registers and
// queries it. The dropped line isn't counted either, so ByteCount stays 0.
TEST(RotatingLog, MissingDirectoryDropsLinesQuietly) {
    std::unique_ptr<logging::RotatingFileWriter> w(
        logging::CreateRotatingFileWriter("/nonexistent-dir/x", "gui", ".log", 100, 2));
    logging::SetLevel(5, 22);
    logging::AddWriter(w.get(), 22);
    logging::Logger(nullptr, 22).Error("dropped");
    logging::RemoveWriter(w.get(), 22);
    EXPECT_EQ(w->ByteCount(), 0);
}
