/*
 * Runs the probing and the hole punching from two hosts that each sit behind a translator of their
 * own, set up by NatLab. Work that opens sockets goes through Host(i).Call so that it happens in
 * that host's network namespace; the sockets can then be used from the test's own thread. The
 * results are checked against the translators' public addresses.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "common/Net/InterfaceState.h"
#include "common/Net/UDPHolePuncher.h"
#include "tests/support/NatLab.h"
#include "tests/support/Udp.h"

namespace NATT = orvandel::Net::NATT;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using kstest::NatLab;

TEST(NatLab, SamePortFollowsTheTranslation) {
    NATT::Testing::ForgetInterfaceStates();
    NatLab lab(NatLab::Nat::kKeepsPorts, NatLab::Nat::kRandomPorts);
    ASSERT_EQ(lab.Error(), "");
    const NATT::InterfaceState* states[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(lab.Host(i).Call([&] {
            states[i] =
                &NATT::LocalInterfaceState(make_address_v4(lab.HostAddress(i)), lab.ProbeServerHost());
        }));
    EXPECT_TRUE(states[0]->same_port);
    EXPECT_EQ(states[0]->external_ip, make_address_v4(lab.WanAddress(0)));
    // The public address differs from the host's own, so the host is not directly visible even
    // though its port is kept.
    EXPECT_FALSE(states[0]->external_visible);
    EXPECT_FALSE(states[1]->same_port);
    EXPECT_EQ(states[1]->external_ip, make_address_v4(lab.WanAddress(1)));
    EXPECT_EQ(lab.Probe().RequestPorts().size(), 4u);  // one kept port, three changed ones
}

TEST(NatLab, PunchersMeetThroughBothTranslators) {
    NatLab lab(NatLab::Nat::kKeepsPorts, NatLab::Nat::kKeepsPorts);
    ASSERT_EQ(lab.Error(), "");
    boost::shared_ptr<NATT::UDPHolePuncher> punchers[2];
    address_v4 ips[2];
    unsigned short ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        punchers[i] = NATT::UDPHolePuncher::Create(lab.StunServer());
        // The socket is made in the host's namespace and stays there.
        ASSERT_TRUE(lab.Host(i).Call([&] { EXPECT_TRUE(punchers[i]->Bind(ips[i], ports[i])); }));
        EXPECT_EQ(ips[i], make_address_v4(lab.WanAddress(i)));
    }

    std::mutex mutex;
    std::condition_variable done;
    int fds[2] = {-1, -1};
    // Each puncher is told the other's public address and port, hence 1 - i. The callback takes i
    // by value because it can run after the loop has moved on, and it holds the mutex because both
    // callbacks and the test share fds.
    for (int i = 0; i < 2; ++i)
        punchers[i]->Launch(ips[1 - i].to_string(), std::to_string(ports[1 - i]),
                            [&, i](int fd, std::string) {
                                std::lock_guard<std::mutex> lock(mutex);
                                fds[i] = fd;
                                done.notify_all();
                            });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A value of -1 means no callback yet. A descriptor of 0 ends the wait too and then fails
        // the checks below at once, not after 15 seconds.
        ASSERT_TRUE(
            done.wait_for(lock, std::chrono::seconds(15), [&] { return fds[0] >= 0 && fds[1] >= 0; }));
    }
    ASSERT_GT(fds[0], 0);
    ASSERT_GT(fds[1], 0);

    // The punched path carries datagrams both ways between the public addresses.
    for (int i = 0; i < 2; ++i) {
        const std::string text = "over the hole " + std::to_string(i);
        const sockaddr_in to = kstest::Ipv4Address(ips[1 - i].to_string(), ports[1 - i]);
        ASSERT_EQ(
            sendto(fds[i], text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(text.size()));
        char buffer[64];
        ssize_t n;
        do {  // acknowledgements of the punching may still be queued
            pollfd p = {fds[1 - i], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 3000), 1);
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            n = recvfrom(fds[1 - i], buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            ASSERT_GT(n, 0);
            // The source must be the sender's public address and the port Bind reported, so the
            // translation found earlier is still in use.
            EXPECT_EQ(kstest::AddressText(from), lab.WanAddress(i));
            EXPECT_EQ(ntohs(from.sin_port), ports[i]);
        } while (n == 4);
        // The text is 15 characters long, so the loop's test for 4 bytes cannot skip it.
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), text);
    }
    for (int i = 0; i < 2; ++i) {
        // The descriptors are the test's to close, once their puncher has stopped.
        punchers[i]->Shutdown();
        close(fds[i]);
    }
}
