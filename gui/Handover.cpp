/*
 * Passes a URL from one process to another over a Unix socket. The sending side calls Offer; the
 * receiving side calls Listen, whose thread accepts a connection, checks the peer's user, reads
 * the URL and calls the handler before it accepts the next. Stop ends both roles. The threads
 * share listener_, which turns -1 on a stop, and the wake_ pipe, which interrupts the thread's
 * polls; the other members the thread uses are set before it starts.
 */
#include "gui/Handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Settings/Directories.h"

const std::string& SingleInstanceSocketPath() {
    static const std::string path =
        orvandel::Platform::JoinPath(orvandel::Platform::GetDataDirectory(false), ".ks-op.sock");
    return path;
}

namespace {

// The socket address of path; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un* address) {
    // sun_path has 108 bytes, so a path of 107 still leaves one for the terminating NUL, which the
    // memset below supplies.
    if (path.empty() || path.size() > Handover::kMaxPathBytes)
        return false;
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    // Marks the descriptor as gone, so a repeated close does nothing and cannot hit a number
    // reused since.
    fd = -1;
}

constexpr int kReadTimeoutMs = 2000;
constexpr int kAcceptRetryMs = 100;

}  // namespace

Handover::Handover(std::string path) : path_(std::move(path)) {}

Handover::~Handover() {
    Stop();
}

bool Handover::Offer(const std::string& url) {
    ORV_LOGGER(log);
    sockaddr_un address;
    if (!MakeAddress(path_, &address)) {
        log.Warning("Hand-over path is too long (%zu bytes), no hand-over: %s", path_.size(), path_.c_str());
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc;
    while ((rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address))) < 0 &&
           errno == EINTR) {
    }
    if (rc < 0) {
        close(fd);
        return false;
    }
    orvandel::Core::WriteFully(fd, url.data(), url.size());
    shutdown(fd, SHUT_WR);  // the end of the URL
    CloseFd(client_);
    client_ = fd;
    return true;
}

bool Handover::Live() const {
    sockaddr_un address;
    if (!MakeAddress(path_, &address))
        return false;
    // Non-blocking, because connecting to a listener with a full backlog would otherwise wait
    // here.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // A full backlog (EAGAIN) still means someone listens.
    const bool live = rc == 0 || errno == EAGAIN;
    close(fd);
    return live;
}

bool Handover::Listen(Handler handler) {
    ORV_LOGGER(log);
    if (thread_.joinable())
        return true;
    sockaddr_un address;
    if (!MakeAddress(path_, &address)) {
        log.Warning("Hand-over path is too long (%zu bytes), not listening: %s", path_.size(), path_.c_str());
        return false;
    }
    // Must come before the unlink, which would otherwise take the path away from a running
    // console. A stale file has to go because bind fails on an existing path.
    if (Live()) {
        log.Warning("Another console listens on %s; not listening", path_.c_str());
        return false;
    }
    unlink(path_.c_str());  // left by a console that ended without removing it

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log.Warning("Hand-over socket: %s", std::strerror(errno));
        return false;
    }
    // The mask keeps the socket file closed to other users from the moment bind makes it, before
    // chmod runs. It applies to the whole process, so it is restored at once.
    const mode_t old_mask = umask(077);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int bind_error = errno;
    umask(old_mask);
    if (bound < 0 || chmod(path_.c_str(), 0600) < 0 || listen(fd, 10) < 0) {
        log.Warning("Hand-over socket %s: %s", path_.c_str(), std::strerror(bound < 0 ? bind_error : errno));
        if (bound == 0)
            unlink(path_.c_str());
        close(fd);
        return false;
    }
    // Device and inode identify this very file, so Stop can tell it from a later one at the same
    // path.
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
        bound_device_ = st.st_dev;
        bound_inode_ = st.st_ino;
    }
    if (pipe2(wake_, O_CLOEXEC) < 0) {
        unlink(path_.c_str());
        close(fd);
        return false;
    }
    // The thread reads handler_, listener_ and wake_ without a lock, so they are set before it
    // starts.
    bound_ = true;
    handler_ = std::move(handler);
    listener_ = fd;
    thread_ = std::thread([this] { HandoverListener(); });
    return true;
}

void Handover::Stop() {
    CloseFd(client_);
    // Order matters: listener_ turns -1 before the wake-up, so the thread sees the stop whichever
    // it notices first, and the descriptors are closed only after the join, when it no longer
    // polls them.
    const int fd = listener_.exchange(-1);
    if (wake_[1] >= 0) {
        // The byte is never read, so the pipe stays readable and ends every later poll on it too.
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
    }
    // A handler that calls Stop is on the listener thread, which cannot join itself; it leaves the
    // loop at the next check of listener_.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    if (bound_) {
        // Only the file this console made: a console that bound the path later owns it now.
        struct stat st;
        if (stat(path_.c_str(), &st) == 0 && st.st_dev == bound_device_ && st.st_ino == bound_inode_)
            unlink(path_.c_str());
        bound_ = false;
    }
}

bool Handover::WaitForStop(int ms) {
    pollfd p = {wake_[0], POLLIN, 0};
    return poll(&p, 1, ms) > 0 || listener_.load() < 0;
}

std::string Handover::ReadUrl(int fd) {
    std::string url;
    char buffer[16384];
    // One deadline for the whole connection, so a slow sender cannot extend it with each piece:
    // after 1500 ms the next poll waits at most 500.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (url.size() < kMaxUrlBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = poll(p, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || p[1].revents)
            break;
        // Never reads past the limit: with 60000 bytes held, at most 5536 more are taken, and the
        // rest of a longer URL is dropped.
        const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), kMaxUrlBytes - url.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;  // the end of the URL
        url.append(buffer, static_cast<size_t>(n));
    }
    return url;
}

void Handover::HandoverListener() {
    ORV_LOGGER(log);
    orvandel::Core::SetThreadName("handover");
    for (;;) {
        const int fd = listener_.load();
        if (fd < 0)
            return;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            // The pause keeps a lasting failure from spinning the loop, yet a stop still ends it
            // early.
            if (WaitForStop(kAcceptRetryMs))
                return;
            continue;
        }
        if (p[1].revents || listener_.load() < 0)
            return;
        // An interrupted poll leaves revents at zero, so it ends up here and polls again.
        if (!(p[0].revents & POLLIN))
            continue;
        int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno != EINTR && WaitForStop(kAcceptRetryMs))
                return;
            continue;
        }
        // The preset user ID of -1 is what the log shows if the credentials cannot be read.
        ucred peer = {0, static_cast<uid_t>(-1), 0};
        socklen_t length = sizeof(peer);
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0 || peer.uid != geteuid()) {
            log.Warning("Refused a hand-over from user %d", static_cast<int>(peer.uid));
            close(connection);
            continue;
        }
        const std::string url = ReadUrl(connection);
        close(connection);
        // A stop during the read can leave part of a URL, so listener_ is checked again before the
        // handler gets it.
        if (url.empty() || listener_.load() < 0)
            continue;
        // An exception leaving the thread's function would terminate the process; caught here, it
        // costs only this URL.
        try {
            handler_(url);
        } catch (const std::exception& e) {
            log.Error("Hand-over handler failed: %s", e.what());
        } catch (...) {
            log.Error("Hand-over handler failed");
        }
    }
}
