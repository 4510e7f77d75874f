/*
 * Fetches a picture into memory with a blocking libcurl transfer on the caller's thread.
 * DownloadPicture sets up a handle whose callbacks share one Transfer on its stack: OnData appends
 * to the caller's vector and enforces the size limit, while OnProgress polls the stop flag.
 * Failures are logged without the query string and leave the output empty.
 */
#include "chat/PictureDownload.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>

#include "common/Core/Logging.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

struct Transfer {
    std::vector<uint8_t>* body;
    size_t maxBytes;
    const std::atomic<bool>* stop;
    bool tooLarge = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Compares with the room left, which cannot underflow because the body never grows past
    // maxBytes. With a limit of 100 and 90 bytes held, 10 more fit exactly and 11 fail.
    if (n > transfer->maxBytes - transfer->body->size()) {
        transfer->tooLarge = true;
        return 0;  // makes curl fail the transfer with a write error
    }
    transfer->body->insert(transfer->body->end(), data, data + n);
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    // A non-zero result makes curl abort the transfer; a null stop means it cannot be cancelled.
    return transfer->stop && transfer->stop->load() ? 1 : 0;
}

// Trust the system authorities through OpenSSL's default verify paths, which also honour
// SSL_CERT_FILE and SSL_CERT_DIR, instead of the bundle path compiled into libcurl.
CURLcode OnSslContext(CURL*, void* context, void*) {
    if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context)) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// The address without its query and fragment, which may carry signed tokens.
std::string ForLog(const std::string& url) {
    // With neither character present, find_first_of gives npos and substr keeps the whole address.
    return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

bool DownloadPicture(const std::string& url, const DownloadOptions& options, const std::atomic<bool>* stop,
                     std::vector<uint8_t>& out) {
    ORV_LOGGER(log);
    out.clear();
    if (url.empty() || (stop && stop->load()))
        return false;
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl) {
        log.Error("curl_easy_init failed");
        return false;
    }
    Transfer transfer{&out, options.maxBytes, stop};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears curl's preset CA locations, leaving OnSslContext to supply the authorities.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
    // Rejects a body whose announced length is too large; OnData covers those that announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Progress callbacks are off by default, so without this OnProgress would not run and stop
    // would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Keeps curl from using signals for timeouts, which is unsuitable in a multi-threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    // Curl also returns CURLE_OK for a 404 page, so the status is checked too; it stays 0 when no
    // response arrived.
    bool ok = code == CURLE_OK && status >= 200 && status < 300;
    if (!ok) {
        if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
            log.Warning("picture %s exceeds %zu bytes", ForLog(url).c_str(), options.maxBytes);
        else
            log.Warning("picture %s not downloaded: %s (status %ld)", ForLog(url).c_str(),
                        curl_easy_strerror(code), status);
        // Drops a partial body or an error page.
        out.clear();
    }
    return ok;
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
