#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "chat/QuickBackend.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Setting.h"
#include "tests/support/SharedTrust.h"
#include "tests/support/SioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace kstest {
namespace {

using corvane::ks2::chat::Backend;

// The backend played by the python-socketio test server at "/ws/socket.io/"; each test
// answers the console's requests itself, one by one.
class BackendTest : public ::testing::Test {
protected:
    using Report = std::pair<Backend::Status, std::string>;

    void SetUp() override {
        ca_->Trust(dir_ / "ca.pem");
        const std::string cert = dir_ / "backend.crt", key = dir_ / "backend.key";
        ca_->Issue("localhost").Save(cert, key);
        server_.reset(new SioServer(dir_, {cert, key}));
        server_->Start();
        Setting("qc_backend_host", "https://localhost:" + std::to_string(server_->Port()));
    }

    // The backend lives until process exit and reports until then (a server stopped by the
    // fixture is reported too), so the reports go to a record that outlives the test; each
    // test has a record of its own.
    struct Record {
        std::mutex mutex;
        std::vector<Report> reports;
    };

    void StartBackend() {
        std::shared_ptr<Record> r = record_;
        Backend::Instance().Start([r](Backend::Status status, const std::string& text) {
            std::lock_guard<std::mutex> l(r->mutex);
            r->reports.emplace_back(status, text);
        });
    }

    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> l(record_->mutex);
        return record_->reports;
    }
    bool WaitReports(size_t n) {
        return Eventually([&] { return Reports().size() >= n; });
    }

    // The n-th (1-based) request of that name, waited for; null when it did not come.
    Json::Value Request(const std::string& event, size_t n = 1, int ms = 10000) {
        auto found = server_->WaitFor(
            [&](const Json::Value& e) {
                return e["path"] == kBackendPath && e["kind"] == "event" && e["event"] == event;
            },
            n, ms);
        if (found.size() < n)
            return Json::Value();
        Json::Value r = found[n - 1]["args"][0];
        r["$sid"] = found[n - 1]["sid"];
        return r;
    }
    size_t Count(const std::string& event) {
        size_t n = 0;
        for (const auto& e : server_->Events())
            n += e["path"] == kBackendPath && e["kind"] == "event" && e["event"] == event;
        return n;
    }

    // Answers a request on its own connection.
    void Answer(const Json::Value& request, const std::string& event, const Json::Value& reply) {
        ASSERT_FALSE(request.isNull()) << "no " << event << " came";
        Json::Value args(Json::arrayValue);
        args.append(reply);
        server_->Emit(kBackendPath, event, args, false, request["$sid"].asString());
    }

    static Json::Value Reply(std::initializer_list<std::pair<const char*, Json::Value>> members) {
        Json::Value v(Json::objectValue);
        for (const auto& m : members)
            v[m.first] = m.second;
        return v;
    }

    // A backend that knows the stored operator: hello, then refresh_token with this link.
    void AnswerStoredOperator(size_t helloNumber, size_t refreshNumber, const std::string& link) {
        Answer(Request("hello", helloNumber), "hello", Reply({{"_e", "ok"}}));
        Answer(Request("refresh_token", refreshNumber), "refresh_token",
               Reply({{"_e", "ok"}, {"link", link}}));
    }

    // A start with an operator and a client stored, which the backend knows: its first link.
    void StartWithStoredOperator(const std::string& link) {
        Setting("qc_operator_token", "op-stored");
        Setting("qc_client_id", "5000000041");
        StartBackend();
        AnswerStoredOperator(1, 1, link);
        ASSERT_TRUE(WaitReports(1));
    }

    TempDir dir_;
    TestCA* const ca_ = &TestCA::Shared();
    std::unique_ptr<SioServer> server_;
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

TEST_F(BackendTest, FirstStartMakesOperatorCompanyClientAndLink) {
    LogCapture log;
    StartBackend();
    const Json::Value hello1 = Request("hello");
    EXPECT_EQ(hello1["auth"], "anonymous");
    EXPECT_EQ(hello1["ver"], 1);
    // Tags number the requests of the process; the backend lives as long as it.
    const std::string tag1 = hello1["_t"].asString();
    EXPECT_EQ(tag1.rfind("chat-", 0), 0u);
    const size_t first = tag1.rfind("-first-");
    ASSERT_NE(first, std::string::npos) << tag1;
    const long long number1 = std::stoll(tag1.substr(first + 7));
    Answer(hello1, "hello", Reply({{"_e", "ok"}, {"token", "op-SECRET-91c2"}}));

    const Json::Value hello2 = Request("hello", 2);
    EXPECT_EQ(hello2["auth"], "op-SECRET-91c2");
    EXPECT_EQ(hello2["_t"].asString(), tag1.substr(0, first) + "-" + std::to_string(number1 + 1));
    EXPECT_EQ(Setting("qc_operator_token"), "op-SECRET-91c2");
    Answer(hello2, "hello", Reply({{"_e", 0}}));

    const Json::Value company = Request("create_company");
    EXPECT_EQ(company["name"], "");
    // Ids are 64-bit: these two do not fit in 32 bits.
    Answer(company, "create_company", Reply({{"_e", "ok"}, {"user_id", Json::Int64(8589934623)}}));
    Json::Value info;
    info["user_id"] = Json::Int64(4294967337);
    info["link"] = "https://example.invalid/c/abc";
    Answer(Request("create_client"), "create_client", Reply({{"_e", "ok"}, {"info", info}}));

    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(Reports(), (std::vector<Report>{{Backend::Status::Ready, ""}}));
    EXPECT_EQ(Setting("qc_operator_id"), "8589934623");
    EXPECT_EQ(Setting("qc_client_id"), "4294967337");
    EXPECT_EQ(Backend::Instance().GetLink(), "https://example.invalid/c/abc");
    EXPECT_EQ(Backend::Instance().GetToken(), "op-SECRET-91c2");
    EXPECT_EQ(Backend::Instance().GetClientId(), 4294967337);
    struct stat st;
    ASSERT_EQ(stat(orvandel::Settings::Global::config_path(orvandel::Platform::IsRoot()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A fresh link; a reply without one is an error, not a page left loading.
    Backend::Instance().RefreshToken();
    const Json::Value refresh = Request("refresh_token");
    EXPECT_EQ(refresh["client_id"].asInt64(), 4294967337);
    Answer(refresh, "refresh_token", Reply({{"_e", "ok"}, {"link", ""}}));
    ASSERT_TRUE(WaitReports(2));
    EXPECT_EQ(Reports()[1], Report(Backend::Status::Error, "no_info"));
    Backend::Instance().RefreshToken();
    Answer(Request("refresh_token", 2), "refresh_token",
           Reply({{"_e", "ok"}, {"link", "https://example.invalid/c/def"}}));
    ASSERT_TRUE(WaitReports(3));
    EXPECT_EQ(Reports()[2], Report(Backend::Status::Ready, ""));
    EXPECT_EQ(Backend::Instance().GetLink(), "https://example.invalid/c/def");

    EXPECT_TRUE(log.Contains("\"auth\":\"***\""));
    EXPECT_FALSE(log.Contains("op-SECRET-91c2"));
}

TEST_F(BackendTest, StoredIdentityOnlyRefreshesTheLink) {
    Setting("qc_operator_token", "op-stored");
    Setting("qc_client_id", "5000000041");
    StartBackend();
    const Json::Value hello = Request("hello");
    EXPECT_EQ(hello["auth"], "op-stored");
    EXPECT_EQ(hello["_t"].asString().find("first"), std::string::npos);
    AnswerStoredOperator(1, 1, "https://example.invalid/c/1");
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(Reports().at(0), Report(Backend::Status::Ready, ""));
    EXPECT_EQ(Request("refresh_token")["client_id"].asInt64(), 5000000041);
    EXPECT_EQ(Count("create_company") + Count("create_client"), 0u);
}

TEST_F(BackendTest, StoredTokenWithoutClientCreatesOne) {
    Setting("qc_operator_token", "op-stored");
    StartBackend();
    Answer(Request("hello"), "hello", Reply({{"_e", "ok"}}));
    Json::Value info;
    info["user_id"] = 0;  // unusable
    info["link"] = "https://example.invalid/c/1";
    Answer(Request("create_client"), "create_client", Reply({{"_e", "ok"}, {"info", info}}));
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(Reports().at(0), Report(Backend::Status::Error, "no_info"));
    EXPECT_EQ(Setting("qc_client_id"), "");
    EXPECT_EQ(Count("create_company"), 0u);
}

TEST_F(BackendTest, UnexpectedTokensAndErrorCodesAreReported) {
    Setting("qc_operator_token", "op-stored");
    StartBackend();
    // A token issued while one is stored.
    Answer(Request("hello"), "hello", Reply({{"_e", "ok"}, {"token", "another"}}));
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(Reports().at(0), Report(Backend::Status::Error, "bad_state"));
    // An integer code reads as its decimal text.
    Answer(Request("hello"), "hello", Reply({{"_e", 5}}));
    ASSERT_TRUE(WaitReports(2));
    EXPECT_EQ(Reports().at(1), Report(Backend::Status::Error, "5"));
    EXPECT_EQ(Backend::Instance().GetToken(), "op-stored");
}

TEST_F(BackendTest, UnknownTokenStartsOverAsAnonymous) {
    Setting("qc_operator_token", "op-forgotten");
    StartBackend();
    const Json::Value hello = Request("hello");
    Answer(hello, "hello", Reply({{"_e", "backend/no_user"}}));
    ASSERT_TRUE(Eventually([] { return Backend::Instance().GetToken().empty(); }));
    server_->Disconnect(kBackendPath, hello["$sid"].asString());
    const Json::Value again = Request("hello", 2);
    EXPECT_EQ(again["auth"], "anonymous");
    EXPECT_NE(again["$sid"], hello["$sid"]);
    EXPECT_TRUE(Reports().empty());
    // The settings keep the old token until the backend issues a new one.
    EXPECT_EQ(Setting("qc_operator_token"), "op-forgotten");
}

TEST_F(BackendTest, DroppedBackendIsReportedAndTheSessionComesBack) {
    ASSERT_NO_FATAL_FAILURE(StartWithStoredOperator("https://example.invalid/c/1"));

    server_->Restart();
    ASSERT_TRUE(Eventually([this] {
        for (const auto& r : Reports())
            if (r == Report(Backend::Status::Error, "backend/reconnect"))
                return true;
        return false;
    }));
    // The restarted server's record file goes on: the new hello is the second.
    AnswerStoredOperator(2, 2, "https://example.invalid/c/2");
    ASSERT_TRUE(Eventually([this] { return Reports().back() == Report(Backend::Status::Ready, ""); }, 15000));
    EXPECT_EQ(Backend::Instance().GetLink(), "https://example.invalid/c/2");
}

// The backend ends the console's connection in order (its namespace disconnect, as a server that
// turns the console away or shuts down does): nothing connects again by itself, so the window is
// told once that the session is closed ("backend/offline"); a new start brings it back with a
// link. A server that drops the connection, by contrast, is reconnected (the test above).
TEST_F(BackendTest, ConnectionTheBackendEndsIsReportedClosedUntilStartedAgain) {
    ASSERT_NO_FATAL_FAILURE(StartWithStoredOperator("https://example.invalid/c/1"));

    server_->Disconnect(kBackendPath, Request("hello")["$sid"].asString());
    ASSERT_TRUE(WaitReports(2));
    EXPECT_EQ(Reports().back(), Report(Backend::Status::Error, "backend/offline"));

    StartBackend();
    AnswerStoredOperator(2, 2, "https://example.invalid/c/2");
    ASSERT_TRUE(Eventually([this] { return Reports().size() >= 3; }, 15000));
    EXPECT_EQ(Reports(), (std::vector<Report>{{Backend::Status::Ready, ""},
                                              {Backend::Status::Error, "backend/offline"},
                                              {Backend::Status::Ready, ""}}));
    EXPECT_EQ(Backend::Instance().GetLink(), "https://example.invalid/c/2");
    EXPECT_EQ(Count("hello"), 2u);
}

TEST_F(BackendTest, StartAgainLeavesTheOldConnectionSilent) {
    Setting("qc_operator_token", "op-stored");
    Setting("qc_client_id", "5000000041");
    StartBackend();
    const Json::Value first = Request("hello");
    const auto before = std::chrono::steady_clock::now();
    StartBackend();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "Start waited";
    const Json::Value second = Request("hello", 2);
    ASSERT_NE(first["$sid"], second["$sid"]);
    // The replaced connection's reply changes nothing and reports nothing.
    Answer(first, "hello", Reply({{"_e", "backend/whatever"}}));
    AnswerStoredOperator(2, 1, "https://example.invalid/c/2");
    ASSERT_TRUE(WaitReports(1));
    // Once the console has closed the replaced connection, nothing of it can report any more.
    EXPECT_EQ(server_
                  ->WaitFor([&](const Json::Value& e) {
                      return e["path"] == kBackendPath && e["kind"] == "disconnect" && e["sid"] == first["$sid"];
                  })
                  .size(),
              1u);
    EXPECT_EQ(Reports(), (std::vector<Report>{{Backend::Status::Ready, ""}}));
}

}  // namespace
}  // namespace kstest
