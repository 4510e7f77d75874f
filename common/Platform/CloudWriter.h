#pragma once

// A log writer that sends every line to a web service as one JSON record (HTTP PUT with basic
// authorisation), and the process-wide identity values that each record carries. It lives
// beside the platform facts because it reads them (host name, hardware id) and the settings.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/Core/Logging.h"

namespace orvandel {
namespace Core {

class WorkLoop;

namespace Logging {

// The query text of the records: "node_name=..&node_id=..&hid=..", each value percent-encoded,
// pairs with an empty value left out.
std::string BuildCloudParams(const std::string& nodeName, const std::string& nodeId, const std::string& hid);

// The level name of a record: 0 three blanks, 1 "error" .. 5 "verbose", "unknown" otherwise.
const char* CloudLevelName(int level);

// Identity values sent with every record. One per process (Get); tests may make their own.
class CloudContext {
public:
    // node_id empty, hid the MD5 digest of hidSource in hexadecimal, params built from them.
    CloudContext(const std::string& nodeName, const std::string& hidSource, const std::string& serverHost);
    CloudContext(const CloudContext&) = delete;
    CloudContext& operator=(const CloudContext&) = delete;

    // The process-wide context, made on first use from the host name, the hardware id and the
    // setting "server_host"; destroyed at process exit.
    static CloudContext& Get();

    // Store the value; node id and node name rebuild params when they change.
    void SetNodeId(const std::string& nodeId);
    void SetNodeName(const std::string& nodeName);
    void SetServerHost(const std::string& serverHost);

    std::string NodeId() const;
    std::string NodeName() const;
    std::string Hid() const;
    std::string Params() const;
    std::string ServerHost() const;

private:
    mutable std::shared_mutex lock_;
    std::string nodeId_;
    std::string nodeName_;
    std::string hid_;
    std::string params_;
    std::string serverHost_;
};

// Bounds of a cloud writer's requests. The defaults are what the console uses; tests shorten them.
struct CloudWriterLimits {
    long connectMs = 10000;      // connection set-up, TLS included
    long totalMs = 30000;        // the whole request
    uint64_t maxWaiting = 1000;  // records queued and not yet sent; later lines are dropped
};

class CloudWriter : public Writer {
public:
    using Limits = CloudWriterLimits;

    CloudWriter(const std::string& url, const std::string& user, const std::string& password,
                const std::string& service, const Limits& limits = Limits());
    // Drops the records still waiting and aborts the requests in flight.
    ~CloudWriter() override;
    CloudWriter(const CloudWriter&) = delete;
    CloudWriter& operator=(const CloudWriter&) = delete;

    // Builds the record of the line and queues its request; never blocks on the network.
    void VLog(int level, const char* scope, const char* format, va_list args) override;

    // Act on the process-wide context (made on first use).
    static void SetNodeId(const std::string& nodeId);
    static void SetNodeName(const std::string& nodeName);
    static void SetServerHost(const std::string& serverHost);

    // Lines dropped because maxWaiting records were already queued.
    uint64_t DroppedCount() const { return dropped_.load(); }

private:
    struct Request;
    void Send(const Request& request);

    std::shared_mutex lock_;
    std::string url_;
    std::string user_;
    std::string password_;
    std::string service_;
    Limits limits_;
    boost::shared_ptr<WorkLoop> loop_;
    std::atomic<uint64_t> waiting_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> stopping_{false};
};

// The caller owns the writer and registers it with AddWriter.
CloudWriter* CreateCloudWriter(const std::string& url, const std::string& user, const std::string& password,
                               const std::string& service);

}  // namespace Logging
}  // namespace Core
}  // namespace orvandel
