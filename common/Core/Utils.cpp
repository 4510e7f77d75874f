/*
 * Small helpers over the C library, system calls and OpenSSL: thread names, clocks, random
 * numbers, text and digest encodings, and whole-buffer descriptor I/O. The Base64 and MD5 helpers
 * build their result in a local and hand it over only on success. What lasts between calls is each
 * thread's name and the last seed, next to the C generator's own state.
 */
#include "common/Core/Utils.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace orvandel {
namespace Core {

namespace {
thread_local char t_threadName[128];
std::atomic<uint32_t> g_seed{0};

int64_t ClockMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    // The division drops the part below a millisecond: 2 s and 1999999 ns give 2001.
    return (static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) / 1000000LL;
}
}  // namespace

void SetThreadName(const char* name) {
    std::memset(t_threadName, 0, sizeof(t_threadName));
    // The copy stops one byte short of the array, so the zero set above still ends a name that was
    // cut. A null or empty name leaves the text empty, and GetThreadName then fills in the
    // thread's id.
    if (name)
        std::strncpy(t_threadName, name, sizeof(t_threadName) - 1);
}

const char* GetThreadName() {
    if (t_threadName[0] == '\0')
        std::snprintf(t_threadName, sizeof(t_threadName), "%p", reinterpret_cast<void*>(pthread_self()));
    return t_threadName;
}

int64_t GetWallClockMs() { return ClockMs(CLOCK_REALTIME); }
int64_t GetMonotonicMs() { return ClockMs(CLOCK_MONOTONIC); }

void SeedRandom() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Unsigned arithmetic, so the product wraps modulo 2^32.
    const uint32_t seed = static_cast<uint32_t>(tv.tv_usec) * static_cast<uint32_t>(tv.tv_sec);
    uint32_t previous = g_seed.load();
    // Calls that read the same time carry on the sequence, where seeding again would make rand
    // repeat its first number. A stored 0 stands for not seeded yet, so it never skips the
    // seeding.
    if (previous != 0 && previous == seed)
        return;
    g_seed.store(seed);
    std::srand(seed);
}

int Random() {
    SeedRandom();
    return std::rand();
}

void RandomBytes(uint8_t* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        // getrandom may give fewer bytes than asked for; the loop then asks for the rest.
        ssize_t got = getrandom(buffer + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // getrandom cannot fail on a kernel that has it once the pool is initialised;
            // should it ever, abort rather than hand out guessable bytes.
            std::abort();
        }
        done += static_cast<size_t>(got);
    }
}

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    if (n)
        RandomBytes(bytes.data(), n);
    return bytes;
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int high, low;
        // The second digit is looked at only when the first is valid. "%41" gives 4 * 16 + 1 = 65,
        // 'A'; "%4" at the end of the text is too short and stays. Output is not scanned again, so
        // "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && (high = HexDigit(text[i + 1])) >= 0 &&
            (low = HexDigit(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool Base64Encode(const std::vector<uint8_t>& input, std::string& output) {
    if (input.empty())
        return false;
    // Four characters for every group of three bytes, the last one possibly partial: 4 bytes give
    // 4 * ((4 + 2) / 3) = 8. The NUL that EVP_EncodeBlock adds is not in its count and falls on
    // the string's own terminator.
    std::string text(4 * ((input.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), input.data(),
                            static_cast<int>(input.size()));
    if (n <= 0)
        return false;
    text.resize(static_cast<size_t>(n));
    output.swap(text);
    return true;
}

bool Base64Decode(const std::string& text, std::vector<uint8_t>& output) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n <= 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    // The length is a non-zero multiple of 4, so the last two characters exist.
    if (text[text.size() - 1] == '=')
        ++padding;
    if (text[text.size() - 2] == '=')
        ++padding;
    // "QQ==" decodes to 3 bytes, of which 2 are padding, so 1 is kept.
    bytes.resize(static_cast<size_t>(n) - padding);
    output.swap(bytes);
    return true;
}

bool MD5(const std::string& bytes, std::vector<uint8_t>& output) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) || length != 16)
        return false;
    output.assign(digest, digest + 16);
    return true;
}

std::string MD5Hex(const std::string& bytes) {
    std::vector<uint8_t> digest;
    if (!MD5(bytes, digest))
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (uint8_t b : digest) {
        // High half first: 0xA5 becomes "a5".
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

std::string ErrorString(int error) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof(buffer));
    return text ? std::string(text) : std::string();
}

size_t ReadFully(int fd, void* buf, size_t len) {
    auto* bytes = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = read(fd, bytes + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is the end of the stream; a short read only moves done forward.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool WriteFully(int fd, const void* data, size_t len) {
    const auto* bytes = static_cast<const char*>(data);
    bool socket = true;
    size_t done = 0;
    while (done < len) {
        const ssize_t n =
            socket ? send(fd, bytes + done, len - done, MSG_NOSIGNAL) : write(fd, bytes + done, len - done);
        // The descriptor is taken for a socket until send says otherwise. That failure has written
        // nothing, so the same bytes go to write next, which then serves the rest of the call.
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A 0 counts as failure too, since trying again might never make progress.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Sleep(int64_t seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace Core
}  // namespace orvandel
