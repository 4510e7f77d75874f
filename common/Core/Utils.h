#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvandel {
namespace Core {

// Names the calling thread for log lines (at most 127 characters are kept). The operating
// system's thread name is left alone.
void SetThreadName(const char* name);
// The calling thread's name; a thread never named gets the "%p" text of its pthread id.
// The pointer stays valid for the life of the thread.
const char* GetThreadName();

// Real-time clock in milliseconds.
int64_t GetWallClockMs();
// Monotonic clock in milliseconds; the clock of all work-loop due times.
int64_t GetMonotonicMs();

// Re-seeds the C library generator from the current time (a no-op when the seed is unchanged).
void SeedRandom();
// A non-negative pseudo-random number of a freshly seeded sequence; not for secrets.
int Random();
// Unpredictable bytes from the system's cryptographic generator (transaction ids, nonces).
void RandomBytes(uint8_t* buffer, size_t n);
std::vector<uint8_t> RandomBytes(size_t n);

// The value of a hexadecimal digit (either case); -1 for any other character.
inline int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Every '%' followed by two hexadecimal digits becomes the byte they give (NUL included);
// anything else, malformed sequences and '+' included, is kept as it is.
std::string PercentDecode(const std::string& text);

// Standard Base64 on one line, "=" padded. False (output untouched) for an empty input.
bool Base64Encode(const std::vector<uint8_t>& input, std::string& output);
// Decodes one-line Base64. False (output untouched) when nothing could be decoded.
bool Base64Decode(const std::string& text, std::vector<uint8_t>& output);

// The 16-byte MD5 digest of the bytes. False (output untouched) on an engine failure.
bool MD5(const std::string& bytes, std::vector<uint8_t>& output);
// The digest as 32 lower-case hexadecimal digits, or "" on failure.
std::string MD5Hex(const std::string& bytes);

// The C library's text for an errno value, "" when there is none.
std::string ErrorString(int error);

// Reads from a descriptor until len bytes came, the stream ended or a read failed (errno then
// says why); reads interrupted by a signal are resumed. The count read.
size_t ReadFully(int fd, void* buf, size_t len);
// Writes all len bytes unless a write fails (errno then says why); writes interrupted by a
// signal are resumed. A socket is written with MSG_NOSIGNAL, so that a vanished peer fails the
// write instead of ending the process with SIGPIPE.
bool WriteFully(int fd, const void* data, size_t len);

// Blocks the calling thread for whole seconds, measured on the monotonic clock.
void Sleep(int64_t seconds);

}  // namespace Core
}  // namespace orvandel
