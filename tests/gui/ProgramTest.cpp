// The built console program, run as a user would run it: each run with its own short data
// root, home and XDG folders; socat stands in for a running console or a second one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "gui/Signals.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/XSession.h"

namespace {

namespace fs = std::filesystem;
using kstest::Process;

const std::string kProgram = KS_OPERATOR_PROGRAM;
const std::string kSourceDir = KS_SOURCE_DIR;

// The crashes these tests cause on purpose leave no core file behind: while it lives, the
// process and the programs it starts dump none.
class NoCoreFiles {
public:
    NoCoreFiles() {
        getrlimit(RLIMIT_CORE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &saved_); }
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;

private:
    rlimit saved_{};
};

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One run of the program. Its standard error (where it logs) goes to a file, so that a run
// never waits for the test to read its lines.
class Console {
public:
    Console(const std::vector<std::string>& argv, const std::string& log)
        : log_(log), process_(argv, "", log) {}

    std::string Output() const { return kstest::ReadFile(log_); }
    bool WaitForOutput(const std::string& text, int timeoutMs) const {
        return kstest::Eventually([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
    }
    int Wait(int timeoutMs) { return process_.Wait(timeoutMs); }
    void Signal(int sig) { process_.Signal(sig); }
    void Kill() { process_.Kill(); }

private:
    std::string log_;
    Process process_;
};

// The folders of one user of the console, under a short path in /tmp so that the socket path
// fits a socket address. Every service host points at loopback ports where nothing listens.
class ConsoleUser {
public:
    ConsoleUser() {
        std::string pattern = "/tmp/ksop-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        root_ = pattern;
        for (const char* dir : {"h/.config", "h/.local/share", "run", "r/home/.Kestrune/Operator"})
            fs::create_directories(root_ / dir);
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        const std::string settings =
            "{\"server_host\":\"127.0.0.1\",\"hub_port\":\"9\",\"chat_port\":\"9\","
            "\"qc_backend_host\":\"https://127.0.0.1:9\",\"stun_addr\":\"127.0.0.1\"}";
        fs::create_directories(StoreDir(true));
        kstest::WriteFile(StoreDir(true) + "/main.conf", settings);
        if (geteuid() != 0)
            kstest::WriteFile(StoreDir(false) + "/main.conf", settings);
    }
    ~ConsoleUser() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string Root() const { return root_.string(); }
    std::string DataRoot() const { return (root_ / "r").string(); }
    std::string Home() const { return (root_ / "h").string(); }
    std::string StoreDir(bool system) const {
        return system && geteuid() == 0 ? DataRoot() + "/etc/Kestrune/Operator" : DataDir();
    }
    std::string DataDir() const { return DataRoot() + "/home/.Kestrune/Operator"; }
    std::string Socket() const { return DataDir() + "/.ks-op.sock"; }
    std::string LogFile() const {
        return (geteuid() == 0 ? DataRoot() + "/var/log/Kestrune/Operator" : DataDir() + "/logs") +
               "/gui.log";
    }
    std::string WindowSettings() const { return Home() + "/.config/Kestrune/kestrune-operator.conf"; }

    // The environment of a run: offscreen, or on the X session when one is given.
    std::vector<std::string> Env(const kstest::XSession* x = nullptr) const {
        std::vector<std::string> env = {"env",
                                        "KS_DATA_ROOT=" + DataRoot(),
                                        "HOME=" + Home(),
                                        "XDG_CONFIG_HOME=" + Home() + "/.config",
                                        "XDG_DATA_HOME=" + Home() + "/.local/share",
                                        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                        "LC_ALL=C"};
        if (x) {
            env.push_back("QT_QPA_PLATFORM=xcb");
            env.push_back("DISPLAY=" + x->display());
            env.push_back("DBUS_SESSION_BUS_ADDRESS=" + x->bus());
#ifdef __SANITIZE_ADDRESS__
            // On a display the console drives GL, whose software renderer keeps allocations to
            // exit in a module it has unloaded by then, where no suppression can name them: as
            // for the test programs that drive GL, the leak checker is off, the other checks stay.
            const char* asan = std::getenv("ASAN_OPTIONS");
            env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                          "detect_leaks=0");
#endif
        } else {
            env.push_back("QT_QPA_PLATFORM=offscreen");
            env.push_back("DISPLAY=");
        }
        return env;
    }
    // Starts the program with the arguments.
    std::unique_ptr<Console> Start(const std::vector<std::string>& args, const kstest::XSession* x = nullptr,
                                   const std::string& program = kProgram) const {
        std::vector<std::string> argv = Env(x);
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        static int runs = 0;
        const std::string log = (root_ / ("stderr-" + std::to_string(++runs))).string();
        kstest::WriteFile(log, "");
        return std::unique_ptr<Console>(new Console(argv, log));
    }
    // Whether a console listens on the socket.
    bool Listening() const {
        Process probe({"socat", "-u", "/dev/null", "UNIX-CONNECT:" + Socket()});
        return probe.Wait(10000) == 0;
    }
    // A stand-in for a running console: records what one connection brings into a file.
    std::unique_ptr<Process> FakeFirst(const std::string& record) const {
        auto p = std::unique_ptr<Process>(
            new Process({"socat", "-u", "UNIX-LISTEN:" + Socket() + ",unlink-early", "CREATE:" + record}));
        kstest::Eventually([&] { return fs::exists(Socket()); }, 10000);
        return p;
    }
    // Hands url over as a second console would, with socat.
    bool HandOver(const std::string& url) const {
        Process p({"socat", "-u", "STDIN", "UNIX-CONNECT:" + Socket()});
        p.Write(url);
        p.CloseStdin();
        return p.Wait(10000) == 0;
    }

private:
    fs::path root_;
};

// The scope of the line a console logs once per hub login it starts.
const char kLoginStarted[] = "Hub::Impl::login ";

class ProgramTest : public testing::Test {
protected:
    ConsoleUser user;

    // Starts a first console with url and waits until it listens.
    std::unique_ptr<Console> StartFirst(const std::string& url, const kstest::XSession* x = nullptr) {
        auto first = user.Start(url.empty() ? std::vector<std::string>{} : std::vector<std::string>{url}, x);
        EXPECT_TRUE(kstest::Eventually([&] { return user.Listening(); }, 30000)) << first->Output();
        return first;
    }
};

TEST_F(ProgramTest, SecondConsoleHandsItsUrlToTheFirstAndEnds) {
    auto first = StartFirst("kestrune://?token=T1&request_id=R1&client_id=5");
    ASSERT_TRUE(first->WaitForOutput(kLoginStarted, 30000));
    struct stat st;
    ASSERT_EQ(stat(user.Socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second console with a URL: it hands it over and ends; the first logs in once more.
    auto second = user.Start({"\"kestrune://?token=T2&request_id=R2&client_id=6\""});
    EXPECT_EQ(second->Wait(30000), 0) << second->Output();
    EXPECT_TRUE(kstest::Eventually([&] { return CountOf(first->Output(), kLoginStarted) == 2; }, 30000));
    EXPECT_TRUE(fs::exists(user.Socket()));  // still the first's

    // One without a URL hands over nothing: the first serves the next URL and nothing else.
    auto empty = user.Start({});
    EXPECT_EQ(empty->Wait(30000), 0) << empty->Output();
    ASSERT_TRUE(user.HandOver("kestrune://?token=T3&request_id=R3&client_id=7"));
    EXPECT_TRUE(kstest::Eventually([&] { return CountOf(first->Output(), kLoginStarted) == 3; }, 30000));

    // SIGTERM closes in order: reported, status 0, socket file gone.
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(30000), 0) << first->Output();
    // Its whole output: the empty hand-over brought no login of its own.
    EXPECT_EQ(CountOf(first->Output(), kLoginStarted), 3u);
    EXPECT_NE(first->Output().find("Got signal 15"), std::string::npos);
    EXPECT_NE(kstest::ReadFile(user.LogFile()).find("Got signal 15"), std::string::npos);
    EXPECT_FALSE(fs::exists(user.Socket()));
    // The token never reaches the log.
    EXPECT_EQ(kstest::ReadFile(user.LogFile()).find("T2"), std::string::npos);
}

TEST_F(ProgramTest, KilledConsolesSocketFileIsTakenOver) {
    auto first = StartFirst("kestrune://?token=T1&request_id=R1&client_id=5");
    first->Kill();
    ASSERT_TRUE(fs::exists(user.Socket()));
    ASSERT_FALSE(user.Listening());

    auto next = StartFirst("kestrune://?token=T2&request_id=R2&client_id=5");
    EXPECT_TRUE(next->WaitForOutput(kLoginStarted, 30000));
    ASSERT_TRUE(user.HandOver("kestrune://?token=T3&request_id=R3&client_id=7"));
    EXPECT_TRUE(kstest::Eventually([&] { return CountOf(next->Output(), kLoginStarted) == 2; }, 30000))
        << next->Output();
}

TEST_F(ProgramTest, TerminatingSignalsCloseInOrderPipeIsIgnored) {
    for (int sig : {SIGINT, SIGHUP}) {
        auto console = StartFirst("");
        // A broken pipe does not end it.
        console->Signal(SIGPIPE);
        ASSERT_TRUE(user.HandOver("kestrune://?token=T&request_id=R&client_id=5"));
        EXPECT_TRUE(console->WaitForOutput(kLoginStarted, 30000)) << sig;
        console->Signal(sig);
        EXPECT_EQ(console->Wait(30000), 0) << sig;
        EXPECT_NE(console->Output().find("Got signal " + std::to_string(sig)), std::string::npos);
        EXPECT_EQ(console->Output().find("Got signal 13"), std::string::npos);
        EXPECT_FALSE(fs::exists(user.Socket()));
    }
}

TEST_F(ProgramTest, CrashIsReportedWithABacktraceAndEndsByTheSignal) {
    const NoCoreFiles noCores;
    auto console = StartFirst("");
    console->Signal(SIGSEGV);
    EXPECT_EQ(console->Wait(30000), 128 + SIGSEGV);
    for (const std::string& text : {console->Output(), kstest::ReadFile(user.LogFile())}) {
        EXPECT_NE(text.find("Got signal 11"), std::string::npos);
        EXPECT_NE(text.find("backtrace:"), std::string::npos);
        // Frames carry the program's function names: the handler's (by its linker name) on
        // whichever thread took the signal, and main's when that was the main thread.
        EXPECT_TRUE(std::regex_search(text, std::regex("kestrune-operator\\((\\w*signal_handler\\w*|main)\\+0x")))
            << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }
}

TEST_F(ProgramTest, HandOverDuringShutdownDoesNotHoldUpTheExit) {
    auto console = StartFirst("");
    // A peer that starts a URL and never ends it, then the signal.
    Process peer({"socat", "-u", "STDIN", "UNIX-CONNECT:" + user.Socket()});
    peer.Write("kestrune://?token=");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    console->Signal(SIGTERM);
    EXPECT_EQ(console->Wait(30000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    peer.CloseStdin();
}

// The crash reports in a child of this test process.
class CrashReportTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

private:
    const std::string style_ = GTEST_FLAG_GET(death_test_style);
};

TEST_F(CrashReportTest, BacktraceIsLoggedFrameByFrame) {
    kstest::LogCapture log;
    log_backtrace();
    EXPECT_TRUE(log.Contains("backtrace:", 2));
    EXPECT_TRUE(log.Contains("#0: ", 2));
    EXPECT_TRUE(log.Contains("#1: ", 2));
}

TEST_F(CrashReportTest, EscapedExceptionAndFaultEndByTheirSignalAfterTheReport) {
    const NoCoreFiles noCores;
    // An exception nobody catches: the backtrace through the log, then the abort's report.
    EXPECT_EXIT(
        {
            orvandel::Core::Logging::SetLevel(4, 0);
            orvandel::Core::Logging::AddWriter(orvandel::Core::Logging::GetStderrWriter(), 0);
            InstallSignalHandlers("");
            std::set_terminate(terminate_handler);
            // Out of a thread's function, an exception goes to std::terminate.
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "backtrace:(.|\n)*#0: (.|\n)*Got signal 6");
    // A fault, also into the log file.
    // A path the re-run child of the death test shares.
    const std::string file = std::string(std::getenv("KS_DATA_ROOT")) + "/crash.log";
    kstest::WriteFile(file, "");
    EXPECT_EXIT(
        {
            InstallSignalHandlers(file);
            raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "Got signal 8\n(.|\n)*backtrace:");
    EXPECT_NE(kstest::ReadFile(file).find("Got signal 8"), std::string::npos);
}

// The start-up block of a copy of the program, patched as a distribution server does.
class StartupBlockTest : public ProgramTest {
protected:
    // A copy of the program whose block holds content (zero-padded to 1,024 bytes).
    std::string Patched(const std::string& content) {
        std::string block = content;
        block.resize(1024, '\0');
        const std::string file = user.Root() + "/block";
        kstest::WriteFile(file, block);
        const std::string copy = user.Root() + "/kestrune-operator";
        Process objcopy({"objcopy", "--strip-debug", "--update-section", ".exdata=" + file, kProgram, copy});
        EXPECT_EQ(objcopy.Wait(120000), 0) << objcopy.Output();
        return copy;
    }
    // The URL the patched program derives, as a running console receives it.
    std::string UrlOf(const std::string& content) {
        const std::string program = Patched(content);
        const std::string record = user.Root() + "/received";
        fs::remove(record);
        auto first = user.FakeFirst(record);
        auto console = user.Start({}, nullptr, program);
        EXPECT_EQ(console->Wait(60000), 0) << console->Output();
        EXPECT_EQ(first->Wait(10000), 0);
        return kstest::ReadFile(record);
    }
};

TEST_F(StartupBlockTest, SectionIsReadOnlyAndZeroAsBuilt) {
    Process readelf({"readelf", "-S", "-W", kProgram});
    ASSERT_EQ(readelf.Wait(30000), 0);
    std::smatch m;
    const std::string out = readelf.Output();
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("\\.exdata +PROGBITS +[0-9a-f]+ +[0-9a-f]+ +0*400 +00 +([A-Z]*) ")))
        << out;
    EXPECT_EQ(m[1].str(), "A");  // allocated, not writable
}

TEST_F(StartupBlockTest, BlockTextBecomesTheSessionUrl) {
    const struct {
        std::string content;
        std::string url;
    } cases[] = {
        {"", ""},  // as built: a quick-connect session, nothing to hand over
        {"abc123", "kestrune://?token=abc123"},
        {"token=T&request_id=R&client_id=5", "kestrune://?token=T&request_id=R&client_id=5"},
        {"client_id=5&token=T", "kestrune://?client_id=5&token=T"},
        {" \t abc \n ", "kestrune://?token=abc"},
        // Read as text of at most 1,023 characters, even without a terminating zero.
        {std::string(1024, 'a'), "kestrune://?token=" + std::string(1023, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlOf(c.content), c.url) << '"' << c.content.substr(0, 40) << '"';
}

TEST_F(StartupBlockTest, ArgumentWinsOverTheBlock) {
    const std::string program = Patched("fromblock");
    const std::string record = user.Root() + "/received";
    auto first = user.FakeFirst(record);
    auto console = user.Start({"'kestrune://?token=fromarg'"}, nullptr, program);
    EXPECT_EQ(console->Wait(60000), 0);
    EXPECT_EQ(first->Wait(10000), 0);
    EXPECT_EQ(kstest::ReadFile(record), "kestrune://?token=fromarg");
}

// The program on a desktop with a window manager.
class ProgramOnDesktopTest : public ProgramTest {
protected:
    static void SetUpTestSuite() { x = new kstest::XSession; }
    static void TearDownTestSuite() {
        delete x;
        x = nullptr;
    }
    void SetUp() override {
        if (!x->ok())
            GTEST_SKIP() << "no X session";
    }
    // The id of the program's visible window.
    unsigned long WindowOf(Console& console) {
        unsigned long id = 0;
        kstest::XSession::WaitFor([&] {
            std::string out;
            if (x->Run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}, &out) != 0)
                return false;
            id = std::strtoul(out.c_str(), nullptr, 10);
            return id != 0;
        });
        return id;
    }
    unsigned long ActiveWindow() {
        std::string out;
        x->Run({"xdotool", "getactivewindow"}, &out);
        return std::strtoul(out.c_str(), nullptr, 10);
    }
    // "W H X Y" of the window as xdotool reports it.
    std::string Geometry(unsigned long id) {
        std::string out;
        x->Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(id)}, &out);
        std::smatch m;
        std::regex re("X=(\\d+)\\nY=(\\d+)\\nWIDTH=(\\d+)\\nHEIGHT=(\\d+)");
        if (!std::regex_search(out, m, re))
            return out;
        return m[3].str() + "x" + m[4].str();
    }
    static kstest::XSession* x;
};

kstest::XSession* ProgramOnDesktopTest::x = nullptr;

TEST_F(ProgramOnDesktopTest, UrlNamingANodeBringsTheRunningConsoleToTheFront) {
    auto first = StartFirst("kestrune://?token=T1&request_id=R1&client_id=5", x);
    const unsigned long window = WindowOf(*first);
    ASSERT_NE(window, 0u);
    ASSERT_EQ(x->Run({"xdotool", "windowminimize", "--sync", std::to_string(window)}), 0);
    ASSERT_TRUE(kstest::XSession::WaitFor([&] { return ActiveWindow() != window; }));

    auto second = user.Start({"kestrune://?token=T1&request_id=R2&client_id=5&client_nid=9"}, x);
    EXPECT_EQ(second->Wait(30000), 0) << second->Output();
    EXPECT_TRUE(kstest::XSession::WaitFor([&] { return ActiveWindow() == window; }));
    EXPECT_EQ(x->WindowState(window).find("_NET_WM_STATE_HIDDEN"), std::string::npos);
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(30000), 0);
}

TEST_F(ProgramOnDesktopTest, GeometrySavedByCtrlQComesBackOnTheNextRun) {
    fs::create_directories(fs::path(user.WindowSettings()).parent_path());
    kstest::WriteFile(user.WindowSettings(), "[General]\nFirstRun=false\n");

    auto run = StartFirst("kestrune://?token=T1&request_id=R1&client_id=5", x);
    unsigned long window = WindowOf(*run);
    ASSERT_NE(window, 0u);
    ASSERT_EQ(x->Run({"xdotool", "windowsize", "--sync", std::to_string(window), "900", "700"}), 0);
    ASSERT_TRUE(kstest::XSession::WaitFor([&] { return Geometry(window) == "900x700"; })) << Geometry(window);
    ASSERT_EQ(x->Run({"xdotool", "windowactivate", "--sync", std::to_string(window)}), 0);
    ASSERT_EQ(x->Key("ctrl+q"), 0);
    EXPECT_EQ(run->Wait(30000), 0) << run->Output();
    EXPECT_FALSE(fs::exists(user.Socket()));

    auto again = StartFirst("kestrune://?token=T1&request_id=R1&client_id=5", x);
    window = WindowOf(*again);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(kstest::XSession::WaitFor([&] { return Geometry(window) == "900x700"; })) << Geometry(window);
    again->Signal(SIGTERM);
    EXPECT_EQ(again->Wait(30000), 0);
}

TEST_F(ProgramOnDesktopTest, RegisteredHandlerOpensKestruneLinksWithTheProgram) {
    Process validate({"desktop-file-validate", kSourceDir + "/gui/kestrune-operator.desktop"});
    EXPECT_EQ(validate.Wait(30000), 0) << validate.Output();

    std::vector<std::string> env = user.Env(x);
    std::vector<std::string> reg = env;
    reg.insert(reg.end(), {"bash", kSourceDir + "/scripts/register-url-handler.sh", kProgram});
    Process registering(reg);
    ASSERT_EQ(registering.Wait(60000), 0) << registering.Output();
    const std::string entry = user.Home() + "/.local/share/applications/kestrune-operator.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(kstest::ReadFile(entry).find("Exec=" + fs::canonical(kProgram).string() + " %u"),
              std::string::npos);
    Process entry_valid({"desktop-file-validate", entry});
    EXPECT_EQ(entry_valid.Wait(30000), 0) << entry_valid.Output();

    std::vector<std::string> query = env;
    query.insert(query.end(), {"xdg-mime", "query", "default", "x-scheme-handler/kestrune"});
    Process mime(query);
    EXPECT_EQ(mime.Wait(30000), 0);
    EXPECT_EQ(mime.Output(), "kestrune-operator.desktop\n");

    // xdg-open starts a console, which hands the link to the running one.
    const std::string record = user.Root() + "/received";
    auto first = user.FakeFirst(record);
    const std::string url = "kestrune://?token=XO&request_id=R&client_id=5";
    std::vector<std::string> open = env;
    open.insert(open.end(), {"xdg-open", url});
    Process opening(open);
    EXPECT_EQ(first->Wait(60000), 0);
    EXPECT_EQ(kstest::ReadFile(record), url);
    opening.Wait(30000);
}

}  // namespace
