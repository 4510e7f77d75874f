/*
 * Gathers facts about the machine and the process from uname, gethostname, geteuid and system
 * files, and finds or starts other processes. The machine id and the distribution text are each
 * built by a function that takes its file paths as arguments, and a thin wrapper supplies the real
 * system paths. Two function-local statics hold the machine id and the host name for the life of
 * the process. The process functions go through /proc, fork and the login records. Failures mostly
 * show as an empty string or false, so callers must treat an empty answer as "not known".
 */
#include "common/Platform/Platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/Core/Logging.h"
#include "protocols/quic/Diagnostics.h"

namespace orvandel {
namespace Platform {

namespace {

// True means that the file opened, so an empty file gives true and an empty text. When it cannot
// be opened, out keeps its old value. Reading to the end of the stream, not by a size, suits /proc
// files, which report a size of 0.
bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Cut at the first line feed, else at the first carriage return.
void CutLine(std::string& text) {
    // With "abc\r\n" the cut falls at the line feed and leaves "abc\r"; the carriage return goes
    // later, when GetSystemHID trims the id.
    size_t end = text.find('\n');
    if (end == std::string::npos)
        end = text.find('\r');
    if (end != std::string::npos)
        text.resize(end);
}

// Empty when the lookup fails or the uid has no entry: getpwuid_r then returns 0 but leaves found
// null, so both are tested. sysconf may answer -1 for "no limit known", hence the fallback size.
// The name points into buffer and must be copied into the returned string before buffer goes away.
std::string UserName(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::string();
}

}  // namespace

// The cast to unsigned char matters because isspace is undefined for negative char values. For a
// text of blanks alone, begin runs up to end and the result is empty.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// Tries the three sources in order and keeps the first that succeeds. The order is part of the id:
// changing it could give an existing machine a different one.
std::string ReadSystemHID(const std::string& uuidFile, const std::string& machineIdFile,
                          const std::string& cpuinfoFile) {
    ORV_LOGGER(log);
    std::string id;
    bool found = false;
    {
        // A file that opens but cannot be read counts as missing.
        std::ifstream in(uuidFile, std::ios::binary);
        // 36 characters are the length of a UUID in its usual text form. The array is not
        // initialised, so only the gcount bytes that were really read are copied.
        char uuid[36];
        if (in) {
            in.read(uuid, sizeof(uuid));
            if (in.gcount() > 0) {
                id.assign(uuid, static_cast<size_t>(in.gcount()));
                found = true;
            }
        }
    }
    if (!found)
        found = ReadWhole(machineIdFile, id);
    if (!found) {
        std::ifstream in(cpuinfoFile);
        std::string line;
        while (std::getline(in, line)) {
            // The whole line becomes the id, label included, not just the number after the colon.
            // A line shorter than six characters compares unequal, so no length test is needed.
            if (line.compare(0, 6, "Serial") == 0) {
                id = line;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        log.Warning("_platform_uuid is NULL");
        return std::string();
    }
    CutLine(id);
    return id;
}

// The static holds the untrimmed text and each call returns a trimmed copy. An empty result is
// cached too, so a failed first read is not tried again.
std::string GetSystemHID() {
    // Filled once: the login and the cloud log writer may ask first from different threads.
    static const std::string id =
        ReadSystemHID("/sys/class/dmi/id/product_uuid", "/var/lib/dbus/machine-id", "/proc/cpuinfo");
    return Trim(id);
}

std::string GetHostName() {
    static const std::string name = [] {
        char buffer[256] = {};
        // gethostname need not terminate a truncated name; the last byte stays 0.
        if (gethostname(buffer, 255) != 0)
            buffer[0] = 0;
        return std::string(buffer);
    }();
    return Trim(name);
}

std::string GetBuild() {
    return std::string();
}

std::string GetOSName() {
    struct utsname u;
    return uname(&u) == 0 ? u.sysname : "Linux";
}

std::string GetKernelVersion() {
    struct utsname u;
    return uname(&u) == 0 ? u.release : std::string();
}

// Merges the files into one map, then picks the best description by a fixed preference of keys. A
// file that cannot be opened adds nothing, because getline fails at once.
std::string DescribeOS(const std::vector<std::string>& releaseFiles, const std::string& procVersionFile) {
    std::map<std::string, std::string> values;
    for (const auto& file : releaseFiles) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            // Skips lines without "=", with an empty key such as "=x", or with nothing after the
            // sign such as "A=".
            if (eq == std::string::npos || eq == 0 || eq + 1 == line.size())
                continue;
            std::string value = line.substr(eq + 1);
            // Quotes first, then blanks: a blank before the opening quote keeps the quotes.
            size_t begin = value.find_first_not_of("\"'");
            // A value made of quotes alone becomes empty, yet its key still counts as present
            // below. Otherwise NAME="Foo" is stored as Foo.
            if (begin == std::string::npos)
                value.clear();
            else
                value = value.substr(begin, value.find_last_not_of("\"'") - begin + 1);
            values[line.substr(0, eq)] = Trim(value);
        }
    }
    auto has = [&](const char* key) { return values.count(key) != 0; };
    // The values of the keys present, one blank between them.
    auto joined = [&](std::initializer_list<const char*> keys) {
        // With NAME=Foo, VERSION_ID=9 and no VERSION_CODENAME, this gives "Foo 9": an absent key
        // leaves no stray blank.
        std::string text;
        bool first = true;
        for (const char* key : keys) {
            if (!has(key))
                continue;
            if (!first)
                text += " ";
            text += values[key];
            first = false;
        }
        return text;
    };

    if (has("PRETTY_NAME"))
        return values["PRETTY_NAME"];
    // Once NAME is present the DISTRIB_ keys are not consulted. NAME without any version key falls
    // through to the kernel's version text below.
    if (has("NAME")) {
        if (has("VERSION"))
            return joined({"NAME", "VERSION"});
        if (has("VERSION_ID"))
            return joined({"NAME", "VERSION_ID", "VERSION_CODENAME"});
        if (has("VERSION_CODENAME"))
            return joined({"NAME", "VERSION_CODENAME"});
    } else {
        if (has("DISTRIB_DESCRIPTION"))
            return values["DISTRIB_DESCRIPTION"];
        if (has("DISTRIB_ID")) {
            if (has("DISTRIB_RELEASE"))
                return joined({"DISTRIB_ID", "DISTRIB_RELEASE", "DISTRIB_CODENAME"});
            if (has("DISTRIB_CODENAME"))
                return joined({"DISTRIB_ID", "DISTRIB_CODENAME"});
            return values["DISTRIB_ID"];
        }
    }

    std::string text;
    ReadWhole(procVersionFile, text);
    text = Trim(text);
    struct utsname u;
    if (uname(&u) == 0)
        text += std::string(" (") + u.machine + ")";
    return text;
}

std::string GetOSVersion() {
    return DescribeOS({"/etc/os-release", "/usr/lib/os-release", "/etc/lsb-release"}, "/proc/version");
}

std::string GetArch() {
    return "x64";
}

bool IsRoot() {
    return geteuid() == 0;
}

bool IsElevated() {
    return IsRoot();
}

int GetOSType() {
    return kOSLinux;
}

bool IsIPv6Supported() {
    return true;
}

bool IsQuicSupported() {
    // False when the QUIC endpoint cannot run here (no UDP sockets, event polling or TLS
    // library), so that channels fall back to TLS over TCP.
    return ksquic::EngineAvailable();
}

std::string GetTcpPeerOwner(int fd, uint32_t* pid) {
    struct sockaddr_in self {};
    struct sockaddr_in peer {};
    socklen_t selfLength = sizeof(self);
    socklen_t peerLength = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return std::string();

    FILE* table = fopen("/proc/net/tcp", "r");
    if (!table)
        return std::string();
    std::string owner;
    bool matched = false;
    unsigned long inode = 0;
    char line[256];
    while (!matched && fgets(line, sizeof(line), table)) {
        const size_t length = strlen(line);
        // A piece without a line feed belongs to a line longer than the buffer and is skipped. The
        // heading row drops out below, as it has no colon.
        if (length == 0 || line[length - 1] != '\n')
            continue;
        const char* colon = strchr(line, ':');
        if (!colon || colon[1] != ' ')
            continue;
        unsigned int localAddress, remoteAddress, state;
        unsigned short localPort, remotePort;
        int consumed = 0;
        // %n stores how far the scan got but is not counted in the result, so four is the full
        // count.
        if (sscanf(colon + 2, "%x:%hx %x:%hx%n", &localAddress, &localPort, &remoteAddress, &remotePort,
                   &consumed) != 4)
            continue;
        const char* afterRemote = colon + 2 + consumed;
        // State 1 is an established connection. The table prints addresses as the raw
        // network-order number, so they compare directly with s_addr, while ports are printed in
        // host order and need ntohs.
        if (sscanf(afterRemote, "%x", &state) != 1 || state != 1 || localAddress != peer.sin_addr.s_addr ||
            localPort != ntohs(peer.sin_port) || remoteAddress != self.sin_addr.s_addr ||
            remotePort != ntohs(self.sin_port))
            continue;
        unsigned int uid = 0;
        // Scans again from the state field. Suppressed fields are not counted, so 2 means that
        // both uid and inode were read.
        if (sscanf(afterRemote, "%*x %*x:%*x %*x:%*x %*x %u %*x %lu\n", &uid, &inode) != 2)
            continue;
        matched = true;
        // An unknown user stays unknown: naming it "root" would grant the peer everything.
        owner = UserName(uid);
    }
    fclose(table);

    // Without a matching row *pid is left untouched. The inode found above is the key for the
    // search through the open descriptors of each process.
    if (pid && matched) {
        *pid = 0xFFFFFFFF;
        DIR* proc = opendir("/proc");
        struct dirent* entry;
        while (proc && *pid == 0xFFFFFFFF && (entry = readdir(proc))) {
            char* end = nullptr;
            const unsigned long number = strtoul(entry->d_name, &end, 10);
            // Keeps just the numeric entries of /proc, which are the processes; names such as
            // "self" stop the conversion early.
            if (number == 0 || *end != 0)
                continue;
            const std::string fdDirectory = "/proc/" + std::string(entry->d_name) + "/fd";
            DIR* fds = opendir(fdDirectory.c_str());
            struct dirent* fdEntry;
            while (fds && (fdEntry = readdir(fds))) {
                struct stat st;
                const std::string path = fdDirectory + "/" + fdEntry->d_name;
                // stat follows the descriptor's link, so for a socket it yields the inode number
                // listed in the TCP table. If several processes share the socket, the first one
                // met is reported; those whose fd directory cannot be opened are passed over.
                if (fdEntry->d_ino == inode || (stat(path.c_str(), &st) == 0 && st.st_ino == inode)) {
                    *pid = static_cast<uint32_t>(number);
                    break;
                }
            }
            if (fds)
                closedir(fds);
        }
        if (proc)
            closedir(proc);
    }
    return owner;
}

bool LaunchSiblingProcess(uint32_t pid, const std::string& path, const std::vector<std::string>& args) {
    ORV_LOGGER(log);
    // Everything is prepared before fork: a child of a threaded process may only make
    // async-signal-safe calls, and a lock held by another thread at fork would hang it.
    std::string environment;
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::vector<char> buffer(65536);
        in.read(buffer.data(), buffer.size());
        environment.assign(buffer.data(), static_cast<size_t>(in.gcount()));
        // A last entry cut by the size limit is dropped rather than passed on half.
        const size_t lastEnd = environment.rfind('\0');
        environment.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    }
    std::vector<char*> envp;
    // "A=1\0B=2\0" gives pointers at offsets 0 and 4, then stops at 8. The find cannot fail, since
    // the text was cut to end in a NUL. The pointers lead into environment, which must not change
    // or go away before execve.
    for (size_t at = 0; at < environment.size() && environment[at] != '\0';) {
        envp.push_back(&environment[at]);
        at = environment.find('\0', at) + 1;
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The child reports a failed execve through this pipe, which a successful one closes.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        log.Error("fork failed (%d)", errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        log.Error("fork failed (%d)", errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        close(report[0]);
        execve(path.c_str(), argv.data(), envp.data());
        // errno is saved first because write may change it. _exit skips exit handlers and buffered
        // output copied from the parent, which must not run twice.
        const int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof(error));
        (void)ignored;
        _exit(1);
    }
    // The parent must close its own write end, or the read below would never see the end of the
    // pipe after a successful execve.
    close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = read(report[0], &error, sizeof(error))) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // A full int means that execve failed and carries its errno; end of file gives n == 0 and
    // means that the program started. The failed child is about to exit, so waiting for it is
    // short and leaves no zombie.
    if (n == static_cast<ssize_t>(sizeof(error))) {
        log.Error("execve failed (%d)", error);
        waitpid(child, nullptr, 0);
        return false;
    }
    return true;
}

bool FindUserSessionProcess(uint32_t& pid) {
    // The login-record reader keeps one process-wide position.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // Rewinds to the first record, so that each call searches from the start. pid is written only
    // when a record matches.
    setutent();
    struct utmp buffer;
    struct utmp* record = nullptr;
    bool found = false;
    while (getutent_r(&buffer, &record) == 0 && record) {
        if (record->ut_type == USER_PROCESS) {
            pid = static_cast<uint32_t>(record->ut_pid);
            found = true;
            break;
        }
    }
    endutent();
    return found;
}

std::string GetUserAgent() {
    return "Orvandel/ (Linux)";
}

std::string GetSuperUserName() {
    return "root";
}

}  // namespace Platform
}  // namespace orvandel
