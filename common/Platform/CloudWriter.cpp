/*
 * Turns log lines into JSON records and sends them by HTTP PUT without making the logging thread
 * wait for the network. VLog formats the line on the calling thread, adds the identity values of
 * the process-wide CloudContext and posts a finished Request to a work loop, which runs Send.
 * waiting_ bounds the queue, and stopping_ makes queued and running requests give up when the
 * writer is destroyed. A changed identity value reaches only records built afterwards, because a
 * queued request holds its own copies.
 */
#include "common/Platform/CloudWriter.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <json/value.h>

#include "common/Core/JsonText.h"
#include "common/Core/Utils.h"
#include "common/Core/WorkLoop.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"

// Nothing in this file logs through the logging facility: the writer runs inside its dispatch.

namespace orvandel {
namespace Core {
namespace Logging {

namespace {

constexpr size_t kMessageBuffer = 16384;
// The formatting limit, terminator included: at most 16,382 bytes of text remain.
constexpr size_t kMessageLimit = 16383;

// libcurl's global set-up has to happen once and before concurrent use. Escape asks for it too,
// because a CloudContext can be built before any writer exists.
void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes with a fresh handle; empty when the handle or the encoding cannot be had.
std::string Escape(const std::string& value) {
    InitCurl();
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::string();
    std::string out;
    if (char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()))) {
        out = escaped;
        curl_free(escaped);
    }
    curl_easy_cleanup(curl);
    return out;
}

// Verification against OpenSSL's default paths, so that SSL_CERT_FILE and SSL_CERT_DIR count
// instead of the bundle path compiled into libcurl.
CURLcode OnSslContext(CURL*, void* context, void*) {
    // A result other than CURLE_OK makes the transfer fail, so no TLS request goes on when these
    // certificate paths cannot be set.
    if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Aborts a request in flight once its writer is being destroyed.
int OnProgress(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

// Set while this thread is inside VLog: anything that the record building logs (the settings
// store, the platform readings) must not come back into the writer.
thread_local bool tInsideVLog = false;

}  // namespace

// Name "web 1", no id and hid "ab12" give "node_name=web%201&hid=ab12": the separator depends on
// what is already written, so a left-out pair leaves no stray '&'.
std::string BuildCloudParams(const std::string& nodeName, const std::string& nodeId, const std::string& hid) {
    const std::pair<const char*, const std::string*> pairs[] = {
        {"node_name", &nodeName}, {"node_id", &nodeId}, {"hid", &hid}};
    std::string params;
    for (const auto& pair : pairs) {
        if (pair.second->empty())
            continue;
        if (!params.empty())
            params += '&';
        params += pair.first;
        params += '=';
        params += Escape(*pair.second);
    }
    return params;
}

const char* CloudLevelName(int level) {
    static const char* const kNames[] = {"   ", "error", "warning", "info", "debug", "verbose"};
    if (level < 0 || level > 5)
        return "unknown";
    return kNames[level];
}

// ---- CloudContext ----

CloudContext::CloudContext(const std::string& nodeName, const std::string& hidSource,
                           const std::string& serverHost)
    : nodeName_(nodeName), hid_(MD5Hex(hidSource)), serverHost_(serverHost) {
    params_ = BuildCloudParams(nodeName_, nodeId_, hid_);
}

CloudContext& CloudContext::Get() {
    // Initialised once, even with several threads. Reading the host name or settings may log; when
    // VLog makes the context, tInsideVLog turns such a line away, which would otherwise enter this
    // initialisation again on the same thread.
    static CloudContext context(Platform::GetHostName(), Platform::GetSystemHID(),
                                Settings::Global::GetString("server_host", "", Platform::IsRoot()));
    return context;
}

// The id and params_ change under one exclusive lock, so a reader that has seen the new id never
// gets a text built from the old one. An unchanged value returns early and spares the encoding.
void CloudContext::SetNodeId(const std::string& nodeId) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    if (nodeId == nodeId_)
        return;
    nodeId_ = nodeId;
    params_ = BuildCloudParams(nodeName_, nodeId_, hid_);
}

void CloudContext::SetNodeName(const std::string& nodeName) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    if (nodeName == nodeName_)
        return;
    nodeName_ = nodeName;
    params_ = BuildCloudParams(nodeName_, nodeId_, hid_);
}

void CloudContext::SetServerHost(const std::string& serverHost) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    serverHost_ = serverHost;
}

std::string CloudContext::NodeId() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return nodeId_;
}

std::string CloudContext::NodeName() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return nodeName_;
}

std::string CloudContext::Hid() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return hid_;
}

std::string CloudContext::Params() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return params_;
}

std::string CloudContext::ServerHost() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return serverHost_;
}

// ---- CloudWriter ----

struct CloudWriter::Request {
    std::string url;
    std::string body;
    std::string credential;
};

CloudWriter::CloudWriter(const std::string& url, const std::string& user, const std::string& password,
                         const std::string& service, const Limits& limits)
    : url_(url), user_(user), password_(password), service_(service), limits_(limits) {
    // Comes before the loop starts, because Send creates handles on the loop's threads without
    // calling InitCurl.
    InitCurl();
    loop_ = WorkLoop::Create("workloop");
    loop_->Launch(5);
}

CloudWriter::~CloudWriter() {
    // Set before Terminate: a queued record that still runs returns at the top of Send, and a
    // running transfer ends at its next progress callback instead of going on for up to
    // limits_.totalMs.
    stopping_ = true;
    if (loop_) {
        loop_->Terminate(true);
        loop_.reset();
    }
}

void CloudWriter::VLog(int level, const char* scope, const char* format, va_list args) {
    if (tInsideVLog)
        return;
    tInsideVLog = true;
    // Clears the flag on every way out, exceptions included; a flag left set would silence this
    // thread's later lines.
    struct Leave {
        ~Leave() { tInsideVLog = false; }
    } leave;

    Request request;
    std::string user, password, service;
    boost::shared_ptr<WorkLoop> loop;
    {
        std::unique_lock<std::shared_mutex> lock(lock_);
        request.url = url_;
        user = user_;
        password = password_;
        service = service_;
        loop = loop_;
    }
    if (!loop || stopping_)
        return;

    char timestamp[32];
    FormatTimestamp(timestamp);

    const std::string pair = user + ":" + password;
    Base64Encode(std::vector<uint8_t>(pair.begin(), pair.end()), request.credential);

    std::vector<char> message(kMessageBuffer);
    // A longer text is cut: for 20,000 bytes vsnprintf returns 20,000 but stores 16,382 and the
    // terminator, so only a negative result, a formatting error, needs handling. That record goes
    // out with an empty message.
    const int n = std::vsnprintf(message.data(), kMessageLimit, format ? format : "", args);
    if (n < 0)
        message[0] = '\0';

    CloudContext& context = CloudContext::Get();
    Json::Value record(Json::objectValue);
    record["h"] = context.ServerHost();
    record["id"] = scope ? scope : "";
    record["level"] = CloudLevelName(level);
    record["message"] = message.data();
    record["params"] = context.Params();
    record["service"] = service;
    record["time_local"] = timestamp;
    request.body = WriteCompactJson(record);

    // At most maxWaiting records wait for a worker; a line beyond that is counted and dropped.
    uint64_t waiting = waiting_.load();
    // The exchange fails when another thread changed the count, and reloads waiting, so the limit
    // is tested again. With a limit of 1000, a count of 999 becomes 1000 and the line is queued;
    // the next line sees 1000 and is dropped.
    do {
        if (waiting >= limits_.maxWaiting) {
            ++dropped_;
            return;
        }
    } while (!waiting_.compare_exchange_weak(waiting, waiting + 1));

    if (!loop->Post([this, request = std::move(request)] {
            // The place is freed before sending, so waiting_ counts queued records and not those
            // in flight; a refused Post frees it below.
            --waiting_;
            Send(request);
        }))
        --waiting_;
}

void CloudWriter::Send(const Request& request) {
    if (stopping_)
        return;
    CURL* curl = curl_easy_init();
    if (!curl)
        return;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Basic " + request.credential).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears the certificate locations built into libcurl, leaving the paths loaded by
    // OnSslContext.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    // The body options below select POST; this replaces the method name only.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy the body, so request has to live until curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits_.connectMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits_.totalMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The progress callback only serves to abort when the writer goes away.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping_);
    // Progress calls are off by default; without this line OnProgress would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    // The outcome is not used: a record whose request fails is lost.
    curl_easy_perform(curl);

    // libcurl keeps a pointer to the header list without copying it, so the list is freed only
    // after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void CloudWriter::SetNodeId(const std::string& nodeId) {
    CloudContext::Get().SetNodeId(nodeId);
}

void CloudWriter::SetNodeName(const std::string& nodeName) {
    CloudContext::Get().SetNodeName(nodeName);
}

void CloudWriter::SetServerHost(const std::string& serverHost) {
    CloudContext::Get().SetServerHost(serverHost);
}

CloudWriter* CreateCloudWriter(const std::string& url, const std::string& user, const std::string& password,
                               const std::string& service) {
    return new CloudWriter(url, user, password, service);
}

}  // namespace Logging
}  // namespace Core
}  // namespace orvandel
