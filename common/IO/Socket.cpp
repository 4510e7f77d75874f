/*
 * Moves a whole buffer through a socket on the caller's thread: ReadAll and WriteAll hand MoveAll
 * a step for their direction, and MoveAll repeats it until len bytes have gone or a step fails for
 * good.
 */
#include "common/IO/Socket.h"

#include <algorithm>

namespace orvandel {
namespace IO {

namespace {

constexpr size_t kMaxPiece = 131072;

template <typename Op>
int MoveAll(const std::shared_ptr<Socket>& socket, size_t len, int* err, Op op) {
    int code = kOk;
    size_t done = 0;
    while (done < len) {
        // A successful step leaves the code untouched, so without this reset a retried 11 would be
        // returned along with a full count.
        code = kOk;
        if (!socket) {
            code = kShort;
            break;
        }
        const size_t piece = std::min(len - done, kMaxPiece);
        const int n = op(done, piece, &code);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (code == kTryAgain)
            continue;
        break;
    }
    // With len 10, a step of 4 and then one of 0 without a code, the result is 4 with code 32.
    if (done < len && code == kOk)
        code = kShort;
    if (err)
        *err = code;
    return static_cast<int>(done);
}

}  // namespace

int ReadAll(const std::shared_ptr<Socket>& socket, char* buf, size_t len, int* err) {
    return MoveAll(socket, len, err, [&](size_t done, size_t piece, int* code) {
        return socket->Read(buf + done, piece, code);
    });
}

int WriteAll(const std::shared_ptr<Socket>& socket, const char* buf, size_t len, int* err) {
    return MoveAll(socket, len, err, [&](size_t done, size_t piece, int* code) {
        return socket->Write(buf + done, piece, code);
    });
}

}  // namespace IO
}  // namespace orvandel
