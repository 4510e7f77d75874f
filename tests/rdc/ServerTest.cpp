/*
 * Takes one server through the life of two viewer connections: create them, add and remove
 * transports, end one, then end the server. Counters in the end callbacks and the transports'
 * states are checked between steps, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <memory>

#include "rdc/RDCServer.h"
#include "tests/rdc/WireSupport.h"

namespace {

using rdctest::Channel;

// Takes ListLock itself, so the caller must not hold it.
size_t TransportCount(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.ListLock);
    return connection.Transports.size();
}

TEST(ServerTest, KeepsViewerConnectionsAndTheirTransports) {
    EXPECT_EQ(RDCServer::instance(), RDCServer::instance());

    auto server = std::make_shared<RDCServer>();
    int endedA = 0, endedB = 0;
    auto a = server->CreateConnection([&] { ++endedA; });
    auto b = server->CreateConnection([&] { ++endedB; });
    EXPECT_EQ(a->Encoding, 104);
    EXPECT_EQ(a->Quality, 70);
    EXPECT_EQ(a->FrameRate, 10);

    Channel<> direct("direct"), tunnel("tunnel"), stray("stray");
    server->AddTransport(a, direct.MakeTransport(), 10);
    server->AddTransport(a, tunnel.MakeTransport(), 1);
    // The server did not create this connection, so adding a transport to it must change nothing.
    auto unknown = std::make_shared<RDCConnection>();
    server->AddTransport(unknown, stray.MakeTransport(), 10);
    EXPECT_EQ(TransportCount(*a), 2u);
    EXPECT_EQ(TransportCount(*unknown), 0u);

    server->RemoveTransport(a, tunnel.transport);
    EXPECT_EQ(TransportCount(*a), 1u);
    EXPECT_FALSE(tunnel.transport->IsConnected());
    EXPECT_TRUE(direct.transport->IsConnected());

    server->TerminateConnection(b);
    server->TerminateConnection(b);
    EXPECT_EQ(endedB, 1);
    // Ends a, which was still open; b has already ended and must not be reported again.
    server->Terminate();
    server->Terminate();
    EXPECT_EQ(endedA, 1);
    EXPECT_EQ(endedB, 1);
    EXPECT_EQ(TransportCount(*a), 0u);
    EXPECT_FALSE(direct.transport->IsConnected());
}

}  // namespace
