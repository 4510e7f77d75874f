#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvandel {
namespace gui {
namespace chat {

// Limits of one picture download.
struct DownloadOptions {
    long connectTimeoutMs = 10000;      // time allowed to connect (TCP and TLS), in milliseconds
    long totalTimeoutMs = 30000;        // time allowed for the whole transfer, redirects included, in ms
    size_t maxBytes = 4 * 1024 * 1024;  // largest body kept, in bytes; a larger one fails the download
    long maxRedirects = 5;              // redirects followed before the download fails
};

// Downloads one picture over http or https (redirects only to http or https), verifying the
// server's certificate and host name against the system authorities. Returns true and the body
// only when the transfer completed with a 2xx status within the limits; out is emptied
// otherwise. A set stop flag aborts a running transfer within about a second.
bool DownloadPicture(const std::string& url, const DownloadOptions& options, const std::atomic<bool>* stop,
                     std::vector<uint8_t>& out);

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
