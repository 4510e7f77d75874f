#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/XDisplay.h"
#include "tests/support/XServer.h"

namespace {

// What a suite run in another private network namespace gets: the numbers of the servers it
// starts, one after another while they stay below `upTo`, one line each (at most `most`).
std::string NumbersFromAnotherNamespace(int upTo, int most) {
    int out[2];
    if (pipe(out) != 0)
        return "pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        std::vector<std::unique_ptr<kstest::XServer>> servers;
        std::string numbers;
        for (int i = 0; i < most; ++i) {
            servers.emplace_back(new kstest::XServer("320x200x24"));
            if (!servers.back()->ok())
                _exit(2);
            const int n = std::stoi(servers.back()->name().substr(1));
            numbers += std::to_string(n) + "\n";
            if (n >= upTo)
                break;
        }
        (void)!write(out[1], numbers.data(), numbers.size());
        close(out[1]);
        servers.clear();
        _exit(0);
    }
    close(out[1]);
    std::string numbers;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
        numbers.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return "no namespace";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed";
    return numbers;
}

}  // namespace

// Two suites side by side, each in a private network namespace, must not share a display number:
// a client whose own server is not listening would reach the other suite's server through the
// socket file, and the other suite's windows would show on its screen.
TEST(TestDisplays, ServersOfAnotherNetworkNamespaceTakeOtherNumbers) {
    kstest::XServer ours("320x200x24");
    ASSERT_TRUE(ours.ok());
    const int number = std::stoi(ours.name().substr(1));
    const std::string theirs = NumbersFromAnotherNamespace(number, 12);
    if (theirs == "no namespace")
        GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_NE(theirs, "child failed");
    EXPECT_EQ(("\n" + theirs).find("\n" + std::to_string(number) + "\n"), std::string::npos)
        << "ours " << ours.name() << ", theirs:\n"
        << theirs;
}

// A server ended by a signal leaves its socket file behind. Such a file must not use its number
// up, or the numbers run out after a few hundred runs on one machine; a listening one must.
TEST(TestDisplays, ASocketFileNobodyListensOnLeavesItsNumberFree) {
    constexpr int kNumber = 950;  // far above the numbers the suite's servers take
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(kNumber);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    unlink(path.c_str());
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    ASSERT_EQ(listen(s, 1), 0);
    {
        kstest::DisplayNumber listening;
        ASSERT_TRUE(listening.Reserve(kNumber));
        EXPECT_NE(listening.number(), kNumber);
    }
    close(s);  // the file stays, as after a SIGKILL
    {
        kstest::DisplayNumber stale;
        ASSERT_TRUE(stale.Reserve(kNumber));
        EXPECT_EQ(stale.number(), kNumber);
    }
    unlink(path.c_str());
}
