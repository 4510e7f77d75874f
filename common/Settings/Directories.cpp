/*
 * Works out where configuration and log files live and creates those folders on the way.
 * GetDataDirectory and GetLogDirectory choose a base (the environment override, a system folder or
 * the home directory), append the fixed parts with JoinPath and hand the result to
 * MakeDirectories. The home comes from the shell-style expansion or the user database, with
 * PrivateTempHome as the last resort. That fallback is the one result kept between calls; the
 * environment and the file system are consulted anew each time.
 */
#include "common/Settings/Directories.h"

#include <errno.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"

namespace orvandel {
namespace Platform {

namespace {

// The pointer belongs to the environment and may go stale when the variable is changed, so callers
// use it at once and do not keep it.
const char* DataRoot() {
    const char* root = std::getenv("KS_DATA_ROOT");
    return root && *root ? root : nullptr;
}

// Creates path and its missing parents with mode 0700. True when the path is there afterwards
// (as anything: an existing non-directory is left for the caller to trip over).
bool MakeDirectories(const std::string& path) {
    ORV_LOGGER(log);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) == 0)
        return !path.empty();
    // Only ENOENT means that something is missing and can be created; a denied search or a file in
    // the middle of the path ends here.
    if (errno != ENOENT) {
        log.Error("cannot examine %s: %s", path.c_str(), Core::ErrorString(errno).c_str());
        return false;
    }
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash. "/etc/Kestrune/Operator" yields "/etc",
        // "/etc/Kestrune" and, once find returns npos, the whole path.
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        // A doubled or trailing slash gives a part ending in "/", whose directory was handled in
        // the round before.
        if (part.empty() || part.back() == '/')
            continue;
        // EEXIST is expected for parents already there, and also covers another process creating
        // the same directory in the meantime.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            log.Error("cannot create %s: %s", part.c_str(), Core::ErrorString(errno).c_str());
            return false;
        }
    }
    return true;
}

std::string FromGlob() {
    std::string home;
    glob_t g;
    if (glob("~", GLOB_TILDE, nullptr, &g) == 0) {
        if (g.gl_pathc > 0 && g.gl_pathv[0] && *g.gl_pathv[0])
            home = g.gl_pathv[0];
    }
    globfree(&g);
    return home;
}

std::string FromUserDatabase() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for "no fixed limit"; 16384 is then the start, doubled on ERANGE until
    // it reaches 1 MiB.
    std::vector<char> buffer(size > 0 ? size : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return std::string();
}

bool IsPrivateDirectoryOf(const std::string& path, uid_t uid) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace

std::string JoinPath(const std::string& a, const std::string& b) {
    if (b.empty())
        return a;
    // b is known to be non-empty here, which front() requires.
    if (!a.empty() && a.back() != '/' && b.front() != '/')
        return a + "/" + b;
    return a + b;
}

std::string PrivateTempHome(const std::string& base, uid_t uid) {
    ORV_LOGGER(log);
    const std::string path = JoinPath(base, "kestrune-" + std::to_string(uid));
    // EEXIST does not tell what is there, so the entry still has to pass the ownership check;
    // chmod then narrows a directory left at, say, 0755.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        // lstat, so that a symbolic link planted by another user is never followed.
        if (IsPrivateDirectoryOf(path, uid) && chmod(path.c_str(), 0700) == 0)
            return path;
    }
    log.Error("refusing %s as home directory: not a private directory of user %u", path.c_str(),
              static_cast<unsigned>(uid));
    std::string pattern = path + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so pattern afterwards holds the real name; the new
    // directory gets mode 0700.
    if (mkdtemp(pattern.data()))
        return pattern;
    log.Error("cannot create a private directory in %s: %s", base.c_str(), Core::ErrorString(errno).c_str());
    return std::string();
}

std::string GetHomeDirectory() {
    // Only the presence of HOME decides: if it is set but expands to nothing, the user database is
    // not asked and the temporary fallback applies.
    std::string home = std::getenv("HOME") ? FromGlob() : FromUserDatabase();
    if (!home.empty())
        return home;
    // One fallback per process, so that every caller agrees on it even when it had to be
    // made fresh.
    static std::once_flag once;
    // Stays empty for the rest of the process if nothing could be made, as call_once does not try
    // again.
    static std::string fallback;
    std::call_once(once, [] { fallback = PrivateTempHome("/tmp", geteuid()); });
    return fallback;
}

std::string GetDataDirectory(bool system) {
    std::string path;
    // With an override the home directory is never looked up, so no temporary fallback gets
    // created either.
    if (const char* root = DataRoot())
        path = system ? JoinPath(JoinPath(root, "etc"), "Kestrune")
                      : JoinPath(JoinPath(root, "home"), "/.Kestrune");
    else
        path = system ? JoinPath("/etc", "Kestrune") : JoinPath(GetHomeDirectory(), "/.Kestrune");
    path = JoinPath(path, "Operator");
    MakeDirectories(path);
    return path;
}

std::string GetLogDirectory(bool system) {
    std::string path;
    if (!system) {
        // This call already creates the data directory, leaving only "logs" for MakeDirectories
        // below.
        path = JoinPath(GetDataDirectory(false), "logs");
    } else {
        const char* root = DataRoot();
        path = JoinPath(JoinPath(root ? JoinPath(root, "var/log") : "/var/log", "Kestrune"), "Operator");
    }
    MakeDirectories(path);
    return path;
}

}  // namespace Platform
}  // namespace orvandel
