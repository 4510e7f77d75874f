#include <gtest/gtest.h>

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <json/json.h>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Platform/CloudWriter.h"
#include "common/Platform/Platform.h"
#include "tests/Platform/HttpsRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Setting.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

using orvandel::Core::MD5Hex;
using orvandel::Core::Logging::BuildCloudParams;
using orvandel::Core::Logging::CloudContext;
using orvandel::Core::Logging::CloudLevelName;
using orvandel::Core::Logging::CloudWriter;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void Log(CloudWriter& writer, int level, const char* scope, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writer.VLog(level, scope, format, args);
    va_end(args);
}

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// The process-wide context's server host, put back at the end of a test that changes it.
class ServerHostGuard {
public:
    ServerHostGuard() : saved_(CloudContext::Get().ServerHost()) {}
    ~ServerHostGuard() { CloudWriter::SetServerHost(saved_); }

private:
    std::string saved_;
};

// A trusted authority for the test servers, installed as the only one for this process.
class CloudWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("SSL_CERT_FILE");
        hadCertFile_ = old != nullptr;
        if (old)
            oldCertFile_ = old;
        ca_.Trust(dir_ / "ca.pem");
    }
    void TearDown() override {
        if (hadCertFile_)
            setenv("SSL_CERT_FILE", oldCertFile_.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }

    kstest::TempDir dir_;
    kstest::TestCA ca_;
    bool hadCertFile_ = false;
    std::string oldCertFile_;
};

}  // namespace

TEST(CloudContextTest, ParamsLeaveOutEmptyValuesAndPercentEncode) {
    const std::string hid = MD5Hex("4c4c4544-0042-3510-8052-b4c04f4e5931");
    ASSERT_EQ(hid.size(), 32u);
    struct Case {
        std::string nodeName, nodeId, expected;
    } cases[] = {
        {"build box", "", "node_name=build%20box&hid=" + hid},
        {"", "", "hid=" + hid},
        {"host-1.lan_~", "n42", "node_name=host-1.lan_~&node_id=n42&hid=" + hid},
        {"a/b?c&d=é", "", "node_name=a%2Fb%3Fc%26d%3D%C3%A9&hid=" + hid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildCloudParams(c.nodeName, c.nodeId, hid), c.expected) << c.nodeName;
        CloudContext context(c.nodeName, "4c4c4544-0042-3510-8052-b4c04f4e5931", "");
        if (c.nodeId.empty()) {
            EXPECT_EQ(context.Params(), c.expected) << c.nodeName;
        }
    }
    EXPECT_EQ(BuildCloudParams("", "", ""), "");
}

TEST(CloudContextTest, SettersRebuildParamsOnlyOnChange) {
    CloudContext context("build box", "hid-source", "cloud.example");
    const std::string hid = MD5Hex("hid-source");
    EXPECT_EQ(context.Hid(), hid);
    EXPECT_EQ(context.NodeId(), "");
    EXPECT_EQ(context.Params(), "node_name=build%20box&hid=" + hid);

    context.SetNodeId("node 7");
    EXPECT_EQ(context.Params(), "node_name=build%20box&node_id=node%207&hid=" + hid);
    context.SetNodeId("node 7");
    EXPECT_EQ(context.Params(), "node_name=build%20box&node_id=node%207&hid=" + hid);
    context.SetNodeId("n8");
    EXPECT_EQ(context.Params(), "node_name=build%20box&node_id=n8&hid=" + hid);
    context.SetNodeName("");
    EXPECT_EQ(context.Params(), "node_id=n8&hid=" + hid);

    context.SetServerHost("other.example");
    EXPECT_EQ(context.ServerHost(), "other.example");
    EXPECT_EQ(context.Params(), "node_id=n8&hid=" + hid);
}

// The process-wide context reads the host name, the hardware id and the setting when it is
// made; a fresh process shows that.
TEST(CloudContextTest, ProcessContextIsMadeFromPlatformAndSettings) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kstest::Setting("server_host", "hub.example:443");
            CloudWriter::SetNodeId("node-1");
            const CloudContext& c = CloudContext::Get();
            const std::string host = orvandel::Platform::GetHostName();
            const std::string hid = MD5Hex(orvandel::Platform::GetSystemHID());
            const bool ok = c.NodeName() == host && c.Hid() == hid && c.NodeId() == "node-1" &&
                            c.ServerHost() == "hub.example:443" &&
                            c.Params() == BuildCloudParams(host, "node-1", hid);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(CloudContextTest, LevelNames) {
    const std::pair<int, const char*> cases[] = {{0, "   "},     {1, "error"},   {2, "warning"},
                                                 {3, "info"},    {4, "debug"},   {5, "verbose"},
                                                 {6, "unknown"}, {-1, "unknown"}};
    for (const auto& c : cases)
        EXPECT_STREQ(CloudLevelName(c.first), c.second) << c.first;
}

// A line logged through the logging facility reaches the server as one PUT with the basic
// credential and a compact record whose members are sorted.
TEST_F(CloudWriterTest, LineBecomesPutWithCredentialAndSortedRecord) {
    ServerHostGuard guard;
    CloudWriter::SetServerHost("hub.example");
    kstest::HttpsRecorder server(dir_, ca_);
    kstest::LogCapture capture;

    const int channel = 9;
    const int oldLevel = orvandel::Core::Logging::GetLevel(channel);
    {
        CloudWriter writer(server.Url("/v1/logs"), "logger", "s3cr:et", "operator-console");
        orvandel::Core::Logging::SetLevel(5, channel);
        orvandel::Core::Logging::AddWriter(&writer, channel);
        orvandel::Core::Logging::Logger log("void orvandel::Hub::Link::Run()", channel);
        log.Warning("link \"%s\" lost after %d s", "main", 3);

        Json::Value request;
        ASSERT_TRUE(server.WaitFor("request", &request));
        orvandel::Core::Logging::RemoveWriter(&writer, channel);
        orvandel::Core::Logging::SetLevel(oldLevel, channel);

        EXPECT_EQ(request["method"].asString(), "PUT");
        EXPECT_EQ(request["path"].asString(), "/v1/logs");
        EXPECT_EQ(kstest::Header(request, "Authorization"), "Basic bG9nZ2VyOnMzY3I6ZXQ=");
        EXPECT_EQ(kstest::Header(request, "Content-Type"), "application/json");

        const std::string body = request["body"].asString();
        const Json::Value record = ParseJson(body);
        const std::string time = record["time_local"].asString();
        EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{8}\.\d{6}\.\d{3})"))) << time;
        const std::string expected =
            "{\"h\":\"hub.example\",\"id\":\"Hub::Link::Run\",\"level\":\"warning\","
            "\"message\":\"link \\\"main\\\" lost after 3 s\",\"params\":\"" +
            CloudContext::Get().Params() + "\",\"service\":\"operator-console\",\"time_local\":\"" + time +
            "\"}";
        EXPECT_EQ(body, expected);
    }
    orvandel::Core::Logging::SetLevel(oldLevel, channel);
    // The secret goes nowhere but the header.
    EXPECT_EQ(capture.All().find("s3cr"), std::string::npos);
    EXPECT_EQ(capture.All().find("bG9nZ2VyOnMzY3I6ZXQ="), std::string::npos);
}

TEST_F(CloudWriterTest, MessagesAreCutAndLevelsNamed) {
    kstest::HttpsRecorder server(dir_, ca_);
    const std::string longText(20000, 'x');
    struct Case {
        const char* scope;
        int level;
        std::string text;
        std::string level_name;
        std::string message;
    } cases[] = {
        {"long", 3, longText, "info", longText.substr(0, 16382)},
        {"zero", 0, "quiet", "   ", "quiet"},
        {"odd", 9, "beyond", "unknown", "beyond"},
        {"escaped", 1, "tab\there\nline \\ end \x01", "error", "tab\there\nline \\ end \x01"},
    };
    CloudWriter writer(server.Url("/put"), "u", "p", "svc");
    for (const auto& c : cases)
        Log(writer, c.level, c.scope, "%s", c.text.c_str());

    std::map<std::string, Json::Value> records;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Json::Value request;
        ASSERT_TRUE(server.WaitFor("request", &request));
        const Json::Value record = ParseJson(request["body"].asString());
        records[record["id"].asString()] = record;
    }
    for (const auto& c : cases) {
        ASSERT_TRUE(records.count(c.scope)) << c.scope;
        EXPECT_EQ(records[c.scope]["level"].asString(), c.level_name) << c.scope;
        EXPECT_EQ(records[c.scope]["message"].asString(), c.message) << c.scope;
    }
}

TEST_F(CloudWriterTest, ServerWithUnknownCertificateGetsNothing) {
    kstest::TestCA stranger("Stranger CA");
    kstest::HttpsRecorder server(dir_, stranger);
    CloudWriter writer(server.Url("/put"), "logger", "s3cr:et", "svc");
    Log(writer, 3, "scope", "%s", "not for strangers");
    EXPECT_TRUE(server.WaitFor("handshake-failed"));
    EXPECT_EQ(server.Count("request"), 0u);
}

// A server that never answers, or closes at once, ends each request within its limit; the
// workers are then free for the next records.
TEST_F(CloudWriterTest, FailingServerEndsEachRequestByItsLimit) {
    for (const char* mode : {"silent", "close"}) {
        SCOPED_TRACE(mode);
        kstest::HttpsRecorder server(dir_, ca_, mode);
        CloudWriter::Limits limits;
        limits.connectMs = 1000;
        limits.totalMs = 1500;
        CloudWriter writer(server.Url("/put"), "u", "p", "svc", limits);

        const auto start = Clock::now();
        for (int i = 0; i < 5; ++i)
            Log(writer, 3, "scope", "first %d", i);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(server.WaitFor("closed"));
        EXPECT_LT(MsSince(start), 10000);
        if (std::string(mode) == "silent") {
            EXPECT_GE(MsSince(start), 1000);
        }

        // All five workers are free again.
        for (int i = 0; i < 5; ++i)
            Log(writer, 3, "scope", "second %d", i);
        while (server.Count("accepted") < 10)
            ASSERT_TRUE(server.WaitFor("accepted"));
    }
}

// With five requests hanging, a thousand records wait and later lines are dropped and counted;
// destroying the writer drops the queue and aborts the hanging requests.
TEST_F(CloudWriterTest, WaitingRecordsAreBoundedAndDestructionIsPrompt) {
    kstest::HttpsRecorder server(dir_, ca_, "silent");
    std::unique_ptr<CloudWriter> writer(
        orvandel::Core::Logging::CreateCloudWriter(server.Url("/put"), "u", "p", "svc"));
    for (int i = 0; i < 5; ++i)
        Log(*writer, 3, "scope", "hanging %d", i);
    while (server.Count("accepted") < 5)
        ASSERT_TRUE(server.WaitFor("accepted"));

    for (int i = 0; i < 1020; ++i)
        Log(*writer, 3, "scope", "queued %d", i);
    EXPECT_EQ(writer->DroppedCount(), 20u);

    const auto start = Clock::now();
    writer.reset();
    EXPECT_LT(MsSince(start), 3000);
}
