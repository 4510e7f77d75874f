#pragma once

// Runs tests/Platform/https_recorder.py on 127.0.0.1 and reads its events (one JSON line each).

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

#ifndef KS_PLATFORM_TEST_DIR
#error "KS_PLATFORM_TEST_DIR must name tests/Platform"
#endif

namespace kstest {

class HttpsRecorder {
public:
    // mode: "answer", "silent" or "close"; the certificate is issued by ca for 127.0.0.1.
    HttpsRecorder(const TempDir& dir, const TestCA& ca, const std::string& mode = "answer") {
        const std::string cert = dir / "recorder-cert.pem";
        const std::string key = dir / "recorder-key.pem";
        ca.Issue("127.0.0.1").Save(cert, key);
        process_.reset(
            new Process({"/usr/bin/python3", std::string(KS_PLATFORM_TEST_DIR) + "/https_recorder.py",
                         "--cert", cert, "--key", key, "--mode", mode},
                        std::string(), dir / "recorder.log"));
        Json::Value ready;
        if (!Next(ready, 15000) || ready["event"].asString() != "ready")
            throw std::runtime_error("the HTTPS test server did not start: " +
                                     ReadFile(dir / "recorder.log"));
        port_ = ready["port"].asInt();
    }

    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    // The next event, false when none came within timeoutMs.
    bool Next(Json::Value& event, int timeoutMs = 10000) {
        std::string line;
        if (!process_->ReadLine(line, timeoutMs))
            return false;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(line.data(), line.data() + line.size(), &event, &errors);
    }

    // Reads events until one named name came (true) or timeoutMs passed; every event read is
    // kept in Seen().
    bool WaitFor(const std::string& name, Json::Value* found = nullptr, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            Json::Value event;
            if (left <= 0 || !Next(event, static_cast<int>(left)))
                return false;
            seen_.push_back(event);
            if (event["event"].asString() == name) {
                if (found)
                    *found = event;
                return true;
            }
        }
    }

    const std::vector<Json::Value>& Seen() const { return seen_; }
    size_t Count(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : seen_)
            n += e["event"].asString() == name;
        return n;
    }

private:
    std::unique_ptr<Process> process_;
    int port_ = 0;
    std::vector<Json::Value> seen_;
};

// The value of a header of a recorded request ("" when absent); names compare without case.
inline std::string Header(const Json::Value& request, const std::string& name) {
    for (const auto& pair : request["headers"])
        if (strcasecmp(pair[0].asCString(), name.c_str()) == 0)
            return pair[1].asString();
    return std::string();
}

}  // namespace kstest
