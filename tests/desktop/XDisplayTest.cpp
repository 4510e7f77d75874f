#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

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
