/*
 * Tests how one connection sends and receives over several transports and what it keeps per
 * monitor. Tests that need a wire attach transports from Channel objects, whose peer end reads or
 * writes raw bytes, or from FailingSocket channels, which log write attempts and fail on demand.
 * Sending is followed through priority order, skipping, failover and concurrency, then receiving,
 * removal and destruction. The last tests need no transport: they follow the monitor set and the
 * codecs, which are created on first use and live until a reset.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rdc/RDCConnection.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "tests/rdc/WireSupport.h"

namespace {

using namespace corvane::rdc::protocol;
using rdctest::Channel;
using rdctest::FailingSocket;

// Passes the serialized message to Send in a single call, so a false result means that no
// transport took the whole of it.
bool SendMessage(RDCConnection& connection, const BufferPtr& message) {
    return connection.Send(message->data(), message->size());
}

std::vector<std::string> Writes(const std::shared_ptr<FailingSocket::Log>& log) {
    std::lock_guard<std::mutex> guard(log->lock);
    return log->writes;
}

TEST(ConnectionTest, StartsWithItsDefaults) {
    RDCConnection connection;
    EXPECT_EQ(connection.Mode, 1);
    EXPECT_EQ(connection.ReceivedListId, -1);
    EXPECT_EQ(connection.FrameRate, 10);
    EXPECT_EQ(connection.Encoding, EncodingType::JPEG);
    EXPECT_EQ(connection.Quality, 70);
    EXPECT_FALSE(connection.Greyscale);
    EXPECT_TRUE(connection.Transports.empty());
}

// The ids come from a count shared by the whole process, so connections made by other tests would
// shift them. The check therefore runs in a child process, where first and second are the first
// connections made.
TEST(ConnectionTest, IdsCountFromOneInEachProcess) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever ran before
    // The child reports through its exit code, 0 when both ids fit and 1 otherwise, as a failed
    // expectation inside the child would not reach the parent.
    EXPECT_EXIT(
        {
            RDCConnection first;
            RDCConnection second;
            std::exit(first.Id == 1 && second.Id == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(ConnectionTest, SendTriesTransportsByDescendingPriority) {
    // One log shared by the four sockets shows the order of attempts across transports, not just
    // within one.
    auto log = std::make_shared<FailingSocket::Log>();
    Channel<FailingSocket> low("1", 0, log), high("10", 0, log), middle("5", 0, log), second("10b", 0, log);
    RDCConnection connection;
    // Added as 1, 10, 5, 10, so neither insertion order nor its reverse would give the expected
    // sequence.
    connection.AddTransport(low.MakeTransport(), 1);
    connection.AddTransport(high.MakeTransport(), 10);
    connection.AddTransport(middle.MakeTransport(), 5);
    connection.AddTransport(second.MakeTransport(), 10);  // after the first of equal priority

    // With a budget of 0 each socket refuses the message, so Send runs through the whole list
    // before it returns false.
    EXPECT_FALSE(SendMessage(connection, KeyEventMessage::Build(4, true)));
    EXPECT_EQ(Writes(log), (std::vector<std::string>{"10", "10b", "5", "1"}));
    // A transport that took nothing stays alive.
    EXPECT_TRUE(high.transport->IsConnected());

    RDCConnection empty;
    EXPECT_FALSE(SendMessage(empty, KeyEventMessage::Build(4, true)));
}

TEST(ConnectionTest, SendSkipsADisconnectedTransport) {
    auto log = std::make_shared<FailingSocket::Log>();
    Channel<FailingSocket> closed("closed", 1000, log);
    Channel<> live("live");
    RDCConnection connection;
    connection.AddTransport(closed.MakeTransport(), 10);
    connection.AddTransport(live.MakeTransport(), 5);
    // Closed only after it was added with the higher priority, so Send has to notice the state at
    // the time of sending.
    closed.socket->Close();

    auto message = CutTextMessage::Build(sharer::CutText, "over the live one");
    ASSERT_TRUE(SendMessage(connection, message));
    EXPECT_TRUE(Writes(log).empty());
    EXPECT_EQ(live.PeerRead(message->size()), rdctest::ToVector(message));
}

TEST(ConnectionTest, TransportFailingMidMessageIsTerminatedAndTheNextGetsTheWholeMessage) {
    Channel<FailingSocket> broken("broken", 5, nullptr);
    Channel<> spare("spare");
    RDCConnection connection;
    connection.AddTransport(broken.MakeTransport(), 10);
    connection.AddTransport(spare.MakeTransport(), 1);

    auto message = CutTextMessage::Build(sharer::CutText, std::string(20000, 'x'));
    // Send still succeeds, because the spare gets the message again from its first byte, not from
    // where the broken transport stopped.
    ASSERT_TRUE(SendMessage(connection, message));
    EXPECT_EQ(spare.PeerRead(message->size()), rdctest::ToVector(message));
    EXPECT_FALSE(broken.transport->IsConnected()) << "its peer would read the rest out of step";
    EXPECT_EQ(connection.Transports.size(), 2u) << "removing it is left to its owner";

    auto next = KeyEventMessage::Build(5, false);
    // The dead transport is still listed with priority 10, yet the next message goes to the spare
    // and follows the first without stray bytes.
    ASSERT_TRUE(SendMessage(connection, next));
    EXPECT_EQ(spare.PeerRead(next->size()), rdctest::ToVector(next));
}

// Three threads send large messages at once; the peer parses every one of them back whole.
TEST(ConnectionTest, ConcurrentSendsNeverInterleave) {
    Channel<> channel("shared");
    RDCConnection connection;
    connection.AddTransport(channel.MakeTransport(), 10);
    constexpr int kPerThread = 12;
    constexpr size_t kTextSize = 300000;  // more than one write piece

    std::vector<std::string> received;
    // The peer reads while the senders write. 36 messages of 300000 characters are more than a
    // socket can be expected to buffer, so without a running reader the senders would block.
    std::thread peer([&] {
        MessageReader reader(Sender::Sharer, [&](uint8_t* buffer, size_t length) {
            int err = 0;
            return orvandel::IO::ReadAll(channel.peer, reinterpret_cast<char*>(buffer), length, &err) ==
                       static_cast<int>(length) &&
                   err == 0;
        });
        for (int i = 0; i < 3 * kPerThread; ++i) {
            MessageHeader header;
            if (reader.ReadHeader(header) != MessageReader::kOk || header.Kind != MessageKind::CutText ||
                !reader.ReadPayload()) {
                channel.peer->Close();  // the senders fail instead of waiting for a reader
                return;
            }
            received.emplace_back(reinterpret_cast<const char*>(reader.Payload()), header.Payload);
        }
    });
    std::vector<std::thread> senders;
    for (char letter : {'a', 'b', 'c'})
        senders.emplace_back([&, letter] {
            auto message = CutTextMessage::Build(sharer::CutText, std::string(kTextSize, letter));
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_TRUE(SendMessage(connection, message));
        });
    for (auto& sender : senders)
        sender.join();
    // received is filled without a lock by the peer thread, so it may be read only after this
    // join.
    peer.join();

    ASSERT_EQ(received.size(), 3u * kPerThread);
    std::map<char, int> perLetter;
    for (const std::string& text : received) {
        ASSERT_EQ(text.size(), kTextSize);
        // A message holds a single letter throughout, so any other letter in it means bytes of
        // another message came in between.
        ASSERT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "two messages interleaved";
        ++perLetter[text[0]];
    }
    EXPECT_EQ(perLetter, (std::map<char, int>{{'a', kPerThread}, {'b', kPerThread}, {'c', kPerThread}}));
}

TEST(ConnectionTest, RecvReadsExactlyFromItsTransport) {
    Channel<> channel("recv");
    auto transport = channel.MakeTransport();
    RDCConnection connection;
    channel.PeerWrite({1, 2, 3, 4, 5});
    uint8_t buffer[4] = {};
    // Three of the five bytes are consumed; 4 and 5 stay for the next call.
    ASSERT_TRUE(connection.Recv(transport, buffer, 3));
    EXPECT_EQ(rdctest::Hex(buffer, 3), "01 02 03");
    channel.PeerShutdown();
    EXPECT_FALSE(connection.Recv(transport, buffer, 4)) << "two bytes, then the end";
    EXPECT_FALSE(connection.Recv(nullptr, buffer, 1));

    Channel<> closed("closed");
    auto dead = closed.MakeTransport();
    closed.PeerWrite({1});
    closed.socket->Close();
    EXPECT_FALSE(connection.Recv(dead, buffer, 1));
}

TEST(ConnectionTest, RemoveAndCloseTransports) {
    Channel<> a("a"), b("b"), c("c");
    RDCConnection connection;
    connection.AddTransport(a.MakeTransport(), 10);
    connection.AddTransport(b.MakeTransport(), 5);
    EXPECT_TRUE(connection.RemoveTransport(a.transport));
    EXPECT_FALSE(connection.RemoveTransport(a.transport));
    EXPECT_FALSE(connection.RemoveTransport(c.MakeTransport()));
    EXPECT_TRUE(a.transport->IsConnected()) << "removing does not terminate";

    connection.CloseTransports();
    EXPECT_TRUE(connection.Transports.empty());
    EXPECT_FALSE(b.transport->IsConnected());

    {
        // c.transport was made above but never attached, so CloseTransports left it connected;
        // here only the destructor of owner can terminate it.
        RDCConnection owner;
        owner.AddTransport(c.transport, 1);
    }
    EXPECT_FALSE(c.transport->IsConnected()) << "a destroyed connection terminates its transports";
}

TEST(ConnectionTest, MonitorSet) {
    RDCConnection connection;
    EXPECT_FALSE(connection.HasMonitor(1));
    connection.SetMonitors({1, 3});
    EXPECT_TRUE(connection.HasMonitor(3));
    EXPECT_FALSE(connection.HasMonitor(2));
    // An empty set replaces the old one, so SetMonitors does not add to what was there.
    connection.SetMonitors({});
    EXPECT_FALSE(connection.HasMonitor(1));
}

TEST(ConnectionTest, CodecsPerMonitorAndEncoding) {
    RDCConnection connection;
    auto jpeg = connection.GetCodec(7);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->GetEncodingType(), EncodingType::JPEG);
    const int types[] = {EncodingType::H264, EncodingType::VP8, EncodingType::VP9, EncodingType::PNG,
                         EncodingType::QOI};
    for (int type : types) {
        auto codec = connection.GetCodec(7, &type);
        ASSERT_TRUE(codec) << type;
        EXPECT_EQ(codec->GetEncodingType(), type);
    }
    // Raw pixels have no codec, so asking for one gives an empty result.
    const int raw = EncodingType::Raw;
    EXPECT_FALSE(connection.GetCodec(7, &raw));

    const int vp8Type = EncodingType::VP8;
    auto vp8 = connection.GetCodec(7, &vp8Type);
    // Advances the frame count to 1, which marks this instance for the check below: a newly made
    // codec would be at 0.
    vp8->PreProcessFrame();
    connection.Encoding = EncodingType::VP8;
    connection.FrameRate = 30;
    EXPECT_EQ(connection.GetCodec(7), vp8) << "the codec made earlier stays until a reset";
    EXPECT_EQ(connection.GetCodec(7, &vp8Type)->GetCurrentFrame(), 1u);

    auto other = connection.GetCodec(8);
    connection.ResetCodecs(7);
    EXPECT_NE(connection.GetCodec(7), vp8);
    EXPECT_EQ(connection.GetCodec(8), other);

    other->PreProcessFrame();
    // With -1 the reset is not tied to one monitor: it reaches monitor 8, whose fresh codec starts
    // at frame 0 again.
    connection.ResetCodecs(-1);
    auto fresh = connection.GetCodec(8);
    EXPECT_NE(fresh, other);
    EXPECT_EQ(fresh->GetCurrentFrame(), 0u);
}

// A monitor holds only the codecs of the encodings it was asked for; one asked for later is
// made with the settings of the monitor's first use, as if it had been made then.
TEST(ConnectionTest, CodecsAreMadeWhenTheirEncodingIsFirstUsed) {
    RDCConnection connection;
    // The first GetCodec call below fixes the settings of monitor 3, so 60 has to be set before
    // it.
    connection.Quality = 60;
    ASSERT_TRUE(connection.GetCodec(3));
    {
        std::lock_guard<std::mutex> guard(connection.CodecLock);
        EXPECT_EQ(connection.Codecs[3].size(), 1u);
    }
    connection.Quality = 40;
    const int vp8Type = EncodingType::VP8, raw = EncodingType::Raw;
    auto vp8 = connection.GetCodec(3, &vp8Type);
    ASSERT_TRUE(vp8);
    EXPECT_EQ(vp8->GetQuality(), 60);
    EXPECT_FALSE(connection.GetCodec(3, &raw));
    {
        std::lock_guard<std::mutex> guard(connection.CodecLock);
        EXPECT_EQ(connection.Codecs[3].size(), 2u);
    }
    // After a reset the monitor starts over with the settings of that moment.
    connection.ResetCodecs(3);
    EXPECT_EQ(connection.GetCodec(3, &vp8Type)->GetQuality(), 40);
}

}  // namespace
