#pragma once

// Shared by the fuzz targets that play a gateway: the process moves into a network namespace
// of its own with only loopback up, so that the fixed ports of the protocols are free and
// nothing leaves the machine. Needs the right to make one (root); without it the targets
// run nothing.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

inline bool InPrivateNetwork() {
    static const bool ready = [] {
        if (unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET): gateway targets run nothing");
            return false;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request;
        std::memset(&request, 0, sizeof(request));
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (fd >= 0)
            close(fd);
        if (!up)
            std::perror("loopback up");
        return up;
    }();
    return ready;
}

// The pieces of an input: each a 2-byte little-endian length and its bytes (the last one may
// be cut short).
inline std::vector<std::string> Pieces(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        length = std::min(length, size - at);
        pieces.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return pieces;
}

// The answers of a gateway target's input, at most `most`; none when there is no namespace
// to play the gateway in.
inline std::vector<std::string> GatewayAnswers(const uint8_t* data, size_t size, size_t most) {
    if (!InPrivateNetwork())
        return {};
    std::vector<std::string> answers = Pieces(data, size);
    answers.resize(std::min(answers.size(), most));
    return answers;
}

}  // namespace fuzz
