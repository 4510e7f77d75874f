#include "common/Platform/Platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace platform = orvandel::Platform;

namespace {

std::string Machine() {
    struct utsname u;
    return uname(&u) == 0 ? std::string(" (") + u.machine + ")" : std::string();
}

}  // namespace

TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"  a b \t\r\n", "a b"}, {"ab", "ab"}, {" \t\n ", ""}, {"", ""}, {"\vx\f", "x"}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::Trim(c.in), c.out) << "'" << c.in << "'";
}

TEST(HardwareId, TakesTheFirstSourceThatOpensAndCutsItsLine) {
    kstest::TempDir dir;
    const std::string uuid = dir / "product_uuid", machine = dir / "machine-id", cpu = dir / "cpuinfo";
    const std::string missing = dir / "missing";
    const std::string uuidText = "4c4c4544-0042-3510-8051-b7c04f4e3232";
    kstest::WriteFile(uuid, uuidText + "XXXX\n");
    kstest::WriteFile(machine, "0123456789abcdef0123456789abcdef\n");
    kstest::WriteFile(cpu, "processor\t: 0\nSerialNo\nSerial\t\t: 00000000deadbeef\nSerial\t: second\n");
    struct Case {
        std::string u, m, c, id;
    } cases[] = {
        {uuid, machine, cpu, uuidText},                               // first 36 bytes only
        {missing, machine, cpu, "0123456789abcdef0123456789abcdef"},  // without the line feed
        {missing, missing, cpu, "SerialNo"},                          // first line starting "Serial"
        {missing, missing, missing, ""},                              // nothing at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ReadSystemHID(c.u, c.m, c.c), c.id);

    // Cut at the line feed when there is one, else at the carriage return; never trimmed here.
    struct Cut {
        std::string content, id;
    } cuts[] = {{"abc\r\ndef", "abc\r"}, {"abc\rdef", "abc"}, {" abc \n", " abc "}, {"", ""}};
    for (const auto& c : cuts) {
        kstest::WriteFile(machine, c.content);
        EXPECT_EQ(platform::ReadSystemHID(missing, machine, missing), c.id);
    }
}

TEST(HardwareId, IsTheSameTrimmedTextOnEveryCallFromEveryThread) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&id] { id = platform::GetSystemHID(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& id : ids)
        EXPECT_EQ(id, ids.front());
    EXPECT_EQ(platform::Trim(ids.front()), ids.front());
    EXPECT_EQ(ids.front().find_first_of("\r\n"), std::string::npos);
}

TEST(OSVersion, FirstMatchingRuleDescribesTheSystem) {
    kstest::TempDir dir;
    const std::string os = dir / "os-release", lsb = dir / "lsb-release", version = dir / "version";
    kstest::WriteFile(version, "  Linux version 6.1.0 (gcc) #1 SMP \n");
    const std::string kernel = "Linux version 6.1.0 (gcc) #1 SMP" + Machine();
    struct Case {
        const char* name;
        std::string osRelease, lsbRelease, expected;
    } cases[] = {
        {"pretty name in double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "", "Debian GNU/Linux 12 (bookworm)"},
        {"name and version", "NAME='Fedora'\nVERSION=\"39 (Workstation)\"\nVERSION_ID=39\n", "",
         "Fedora 39 (Workstation)"},
        {"name and version id", "NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", "", "Ubuntu 22.04"},
        {"name, version id and codename", "NAME=Ubuntu\nVERSION_ID=22.04\nVERSION_CODENAME=jammy\n", "",
         "Ubuntu 22.04 jammy"},
        {"name and codename", "NAME=Arch\nVERSION_CODENAME=rolling\n", "", "Arch rolling"},
        {"name alone ignores lsb-release", "NAME=Gentoo\n", "DISTRIB_DESCRIPTION=\"Gentoo Base\"\n", kernel},
        {"lsb description", "", "DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 20.04 LTS\"\n",
         "Ubuntu 20.04 LTS"},
        {"lsb id, release and codename", "",
         "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04\nDISTRIB_CODENAME=focal\n", "Ubuntu 20.04 focal"},
        {"lsb id and release", "", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04\n", "Ubuntu 20.04"},
        {"lsb id and codename", "", "DISTRIB_ID=Ubuntu\nDISTRIB_CODENAME=focal\n", "Ubuntu focal"},
        {"lsb id alone", "", "DISTRIB_ID=Slackware\n", "Slackware"},
        {"nothing known", "ID=debian\n", "", kernel},
        {"later line wins", "PRETTY_NAME=one\nPRETTY_NAME=two\n", "", "two"},
        {"lsb-release read last wins", "PRETTY_NAME=os\n", "PRETTY_NAME=lsb\n", "lsb"},
        {"blank before the quote keeps the opening one", "PRETTY_NAME= \"Quoted\"\n", "", "\"Quoted"},
        {"blanks inside quotes are trimmed", "PRETTY_NAME=\" Spaced \"\n", "", "Spaced"},
        {"no escapes", "PRETTY_NAME=\"A \\\"B\\\"\"\n", "", "A \\\"B\\"},
        {"empty key or value is skipped", "=x\nPRETTY_NAME=\nNAME=N\nVERSION=V\n", "", "N V"},
        {"quotes only become empty but count", "PRETTY_NAME=\"\"\nNAME=N\n", "", ""},
        {"line without equals", "garbage line\nPRETTY_NAME=P\n", "", "P"},
    };
    for (const auto& c : cases) {
        kstest::WriteFile(os, c.osRelease);
        kstest::WriteFile(lsb, c.lsbRelease);
        EXPECT_EQ(platform::DescribeOS({os, dir / "missing", lsb}, version), c.expected) << c.name;
    }
    EXPECT_EQ(platform::DescribeOS({}, dir / "missing"), Machine());
}

TEST(Identity, ConstantAndSystemAnswers) {
    EXPECT_EQ(platform::GetArch(), "x64");
    EXPECT_EQ(platform::GetBuild(), "");
    EXPECT_EQ(platform::GetOSType(), 2);
    EXPECT_TRUE(platform::IsIPv6Supported());
    EXPECT_TRUE(platform::IsQuicSupported());
    EXPECT_EQ(platform::GetUserAgent(), "Orvandel/ (Linux)");
    EXPECT_EQ(platform::GetSuperUserName(), "root");
    EXPECT_EQ(platform::IsRoot(), geteuid() == 0);
    EXPECT_EQ(platform::IsElevated(), platform::IsRoot());

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(platform::GetOSName(), u.sysname);
    EXPECT_EQ(platform::GetKernelVersion(), u.release);
    EXPECT_FALSE(platform::GetOSVersion().empty());

    char host[256] = {};
    ASSERT_EQ(gethostname(host, 255), 0);
    EXPECT_EQ(platform::GetHostName(), platform::Trim(host));
}

TEST(TcpPeerOwner, NamesTheLocalProcessAtTheOtherEnd) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    const struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    uint32_t pid = 0;
    EXPECT_EQ(platform::GetTcpPeerOwner(accepted, &pid), pw->pw_name);
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(platform::GetTcpPeerOwner(client, nullptr), pw->pw_name);

    // Not a connected socket: nobody, rather than a guess.
    pid = 7;
    EXPECT_EQ(platform::GetTcpPeerOwner(listener, &pid), "");
    EXPECT_EQ(pid, 7u);
    close(accepted);
    close(client);
    close(listener);
}

TEST(LaunchSiblingProcess, RunsWithTheEnvironmentOfTheGivenProcess) {
    kstest::TempDir dir;
    // A process whose environment holds a marker that ours does not.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        char* envp[] = {const_cast<char*>("KS_SIBLING_MARK=from-holder"), nullptr};
        execve("/bin/sleep", argv, envp);
        _exit(127);
    }
    // Until the holder has exec'd, its environment is still ours.
    const std::string environ = "/proc/" + std::to_string(holder) + "/environ";
    ASSERT_TRUE(kstest::Eventually([&] { return kstest::ReadFile(environ).find("KS_SIBLING_MARK") != std::string::npos; }));

    const std::string out = dir / "out";
    ASSERT_TRUE(platform::LaunchSiblingProcess(
        holder, "/bin/sh",
        {"sh", "-c",
         "printf '%s|%s' \"$0\" \"$KS_SIBLING_MARK\" > " + out + ".tmp && mv " + out + ".tmp " + out}));
    EXPECT_TRUE(kstest::Eventually([&] { return !kstest::ReadFile(out).empty(); }));
    EXPECT_EQ(kstest::ReadFile(out), "sh|from-holder");

    EXPECT_FALSE(platform::LaunchSiblingProcess(holder, dir / "no-such-program", {"x"}));

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST(FindUserSessionProcess, TakesTheFirstUserProcessRecord) {
    kstest::TempDir dir;
    const std::string records = dir / "utmp";
    {
        std::ofstream file(records, std::ios::binary);
        struct utmp r;
        const struct {
            short type;
            pid_t pid;
        } rows[] = {{BOOT_TIME, 1}, {LOGIN_PROCESS, 300}, {USER_PROCESS, 4242}, {USER_PROCESS, 5151}};
        for (const auto& row : rows) {
            memset(&r, 0, sizeof(r));
            r.ut_type = row.type;
            r.ut_pid = row.pid;
            file.write(reinterpret_cast<const char*>(&r), sizeof(r));
        }
    }
    ASSERT_EQ(utmpname(records.c_str()), 0);
    uint32_t pid = 0;
    EXPECT_TRUE(platform::FindUserSessionProcess(pid));
    EXPECT_EQ(pid, 4242u);

    kstest::WriteFile(records, "");
    pid = 9;
    EXPECT_FALSE(platform::FindUserSessionProcess(pid));
    EXPECT_EQ(pid, 9u);
    utmpname(_PATH_UTMP);
}
