#include "common/Settings/Settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <locale>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Core/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/OwnedThreads.h"
#include "common/Core/Utils.h"
#include "common/Settings/Directories.h"

namespace orvandel {
namespace Settings {

namespace {

// Read-modify-write of any settings file by any thread of the process; without it two writers
// would share the one ".new" file and the later rename would drop the other's key.
std::mutex& WriteLock() {
    static std::mutex lock;
    return lock;
}

std::string ToText(const Json::Value& value) {
    if (value.isString())
        return value.asString();
    if (value.isNull())
        return std::string();
    return Core::WriteCompactJson(value);
}

// Stream extraction gives exactly the wanted outcomes: def is kept for empty or blank text, 0
// when no number can be read, and out-of-range values are clamped to the type's limits.
template <typename Number>
Number ParseNumber(const std::string& text, Number def) {
    if (text.empty())
        return def;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    Number value = def;
    in >> value;
    return value;
}

}  // namespace

std::string Global::Get(const char* key, const std::string& def, bool system) {
    std::string out;
    return get_value(config_path(system), key ? key : "", out, std::string()) ? out : def;
}

std::string Global::GetString(const char* key, const char* def, bool system) {
    return Get(key, def ? def : "", system);
}

int Global::GetInt(const char* key, int def, bool system) {
    return ParseNumber(GetString(key, "", system), def);
}

double Global::GetDouble(const char* key, double def, bool system) {
    return ParseNumber(GetString(key, "", system), def);
}

bool Global::Has(const char* key, bool system) {
    Json::Value root;
    return read_json(config_path(system), root) && root.isObject() && root.isMember(key ? key : "");
}

void Global::Set(const char* key, const std::string& value, bool system) {
    write_json(config_path(system), key ? key : "", value);
}

void Global::SetString(const char* key, const std::string& value, bool system) {
    Set(key, value, system);
}

void Global::SetInt(const char* key, int value, bool system) {
    Set(key, std::to_string(value), system);
}

void Global::SetDouble(const char* key, double value, bool system) {
    // Not printf: the GUI sets the C locale from the environment, which may use a decimal comma.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(6);
    out << value;
    Set(key, out.str(), system);
}

Global::Path Global::config_path(bool system) {
    return Path(Platform::JoinPath(Platform::GetDataDirectory(system), "main.conf"));
}

bool Global::cfg_path(std::string& out) {
    out = Platform::JoinPath(Platform::GetDataDirectory(false), "orvandel.cfg");
    return true;
}

bool Global::read_json(const Path& file, Json::Value& root) {
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        if (in)
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (text.empty())
        return true;
    // Comments are accepted but not kept, so that a rewrite drops them; anything that is not
    // JSON (a trailing comma, text after the value) makes the file unreadable.
    Json::Value parsed;
    if (!Core::ReadJson(text, parsed, Core::JsonRules{true, false}))
        return false;
    // Members of anything but an object could neither be read nor set.
    if (!parsed.isObject())
        return false;
    root.swap(parsed);
    return true;
}

bool Global::get_value(const Path& file, const std::string& key, std::string& out, const std::string& def) {
    Json::Value root;
    if (!read_json(file, root) || !root.isObject() || !root.isMember(key)) {
        out = def;
        return false;
    }
    out = ToText(root[key]);
    return true;
}

void Global::write_json(const Path& file, const std::string& key, const std::string& value) {
    ORV_LOGGER(log);
    std::lock_guard<std::mutex> guard(WriteLock());
    Json::Value root;
    if (!read_json(file, root))
        return;
    root[key] = value;

    const Path parent = file.parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return;
    }

    const std::string temp = file.string() + ".new";
    const std::string text = Core::WriteCompactJson(root) + "\n";
    unlink(temp.c_str());
    // A fresh file, so that a leftover of a crash cannot lend it another mode or owner.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0 && Core::WriteFully(fd, text.data(), text.size());
    // Only the sync reports a full disk on file systems that allocate late.
    if (fd >= 0) {
        written = fsync(fd) == 0 && written;
        written = close(fd) == 0 && written;
    }
    if (!written) {
        log.Error("cannot write %s: %s", temp.c_str(), Core::ErrorString(errno).c_str());
        unlink(temp.c_str());
        return;
    }

    struct stat st;
    if (stat(file.c_str(), &st) != 0 || chmod(temp.c_str(), st.st_mode & 07777) != 0 ||
        chown(temp.c_str(), st.st_uid, st.st_gid) != 0)
        log.Error("failed to set permissions");

    if (rename(temp.c_str(), file.c_str()) != 0) {
        log.Error("cannot replace %s: %s", file.c_str(), Core::ErrorString(errno).c_str());
        unlink(temp.c_str());
    }
}

Global::Notifier::Notifier(Path file) : file_(std::move(file)), stop_(eventfd(0, EFD_CLOEXEC)) {}

Global::Notifier::~Notifier() {
    if (stop_ >= 0)
        close(stop_);
}

void Global::Notifier::Stop() {
    const uint64_t one = 1;
    if (stop_ >= 0 && write(stop_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        ORV_LOGGER(log);
        log.Error("could not wake the settings notifier: %d", errno);
    }
}

void Global::Notifier::Add(const char* key, const Callback& callback) {
    std::lock_guard<std::mutex> guard(lock_);
    callbacks_[key] = callback;
    seen_[key];
}

void Global::Notifier::notify_worker() {
    ORV_LOGGER(log);
    Core::SetThreadName("settings:notify");
    // A watch that Stop could not end would keep the process's end waiting.
    if (stop_ < 0) {
        log.Error("eventfd has failed");
        return;
    }
    // The store replaces the file by renaming a new one over it, which a watch on the file
    // itself never sees; the directory's events catch every way the file can change.
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        log.Error("inotify_init has failed");
        return;
    }
    const std::string directory = file_.parent_path().string();
    if (inotify_add_watch(fd, directory.empty() ? "." : directory.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
        log.Error("inotify_add_watch has failed");
        close(fd);
        return;
    }
    std::vector<char> events(16384);
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        FD_SET(stop_, &readable);
        const int ready = select(std::max(fd, stop_) + 1, &readable, nullptr, nullptr, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && FD_ISSET(stop_, &readable)) {
            close(fd);
            return;
        }
        const ssize_t n = ready > 0 ? read(fd, events.data(), events.size()) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            log.Error("read from inotify_fd has failed");
            close(fd);
            return;
        }
        Json::Value root;
        if (!read_json(file_, root)) {
            log.Error("config parsing has failed");
            continue;
        }
        std::vector<std::pair<std::string, Callback>> changed;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& [key, last] : seen_) {
                const bool present = root.isObject() && root.isMember(key);
                const std::string now = present ? ToText(root[key]) : std::string();
                if ((!present && !last.empty()) || (present && now != last)) {
                    last = now;
                    changed.emplace_back(key, callbacks_[key]);
                }
            }
        }
        for (const auto& [key, callback] : changed)
            if (callback)
                callback(key.c_str());
    }
}

namespace {

// The process-wide notifier and its thread, stopped and joined when the process ends, so that
// no callback runs after main has returned.
struct Watch {
    explicit Watch(Global::Path file) : notifier(std::move(file)) {
        thread.Start([this] { notifier.notify_worker(); });
    }
    ~Watch() {
        notifier.Stop();
        thread.Join();
    }
    Global::Notifier notifier;
    Core::OwnedThreads thread;
};

}  // namespace

bool Global::Subscribe(const char* key, const Callback& callback) {
    static Watch watch(config_path(true));
    watch.notifier.Add(key ? key : "", callback);
    return true;
}

}  // namespace Settings
}  // namespace orvandel
