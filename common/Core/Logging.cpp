/*
 * Filters log lines by channel level and hands them to the writers registered on the channel. A
 * Logger's printers compare the line's level with the one read when the Logger was made; a line
 * that passes goes through LogV to Dispatch, which runs each writer's VLog on the calling thread.
 * The file writers build the line in a stack buffer and append it to their stream; the rotating
 * kind then shifts a file grown too large to numbered backups. The registry lock is taken before a
 * writer's own lock, and the latter is exclusive only while the stream is replaced.
 */
#include "common/Core/Logging.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "common/Core/Utils.h"

namespace orvandel {
namespace Core {
namespace Logging {

namespace {

// Room for one line: at most kMaxLine bytes of header and message, then "\n" and the NUL.
constexpr size_t kLineBuffer = 16384;
constexpr size_t kMaxLine = kLineBuffer - 2;

// One lock guards the three maps. The atomics behind slots are also read without it, through
// pointers that LevelSlot has given out, so a slot must keep its address once made.
struct Registry {
    std::shared_mutex lock;
    std::map<int, int> levels;
    std::map<int, std::set<Writer*>> writers;
    // Level slots of the channels past the direct ones; never destroyed.
    std::map<int, std::atomic<int>*> slots;
};

// Level slots of the channels in use (0 .. kDirectSlots - 1), zero before the first SetLevel.
constexpr int kDirectSlots = 256;
std::atomic<int> g_directSlots[kDirectSlots];

std::atomic<int>* DirectSlot(int channel) {
    return channel >= 0 && channel < kDirectSlots ? &g_directSlots[channel] : nullptr;
}

Registry& TheRegistry() {
    // Never destroyed: lines may still be logged from other threads during process exit.
    static Registry* registry = new Registry;
    return *registry;
}

// Read again for every line the thread writes to a file writer, so the counter must stay alive
// until the thread sets another source or null.
thread_local const std::atomic<uint8_t>* t_tagSource = nullptr;

const char* LevelLetters(int level) {
    switch (level) {
        case kError: return "ERR";
        case kWarning: return "WAR";
        case kInfo: return "INF";
        case kDebug: return "DBG";
        case kVerbose: return "VRB";
        default: return "???";
    }
}

// Skips prefix in p when p is at least two characters longer than it.
void SkipPrefix(const char*& p, const char* prefix) {
    // The two extra characters mean that a name is never stripped down to nothing or to a single
    // letter.
    const size_t n = std::strlen(prefix);
    if (std::strlen(p) >= n + 2 && std::strncmp(p, prefix, n) == 0)
        p += n;
}

int64_t FileSize(FILE* stream) {
    struct stat st {};
    if (!stream || fstat(fileno(stream), &st) != 0)
        return 0;
    return static_cast<int64_t>(static_cast<uint32_t>(st.st_size));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- scope names -------------------------------------------------------------------------

std::string ScopeName(const char* s) {
    // Works on the text alone. In "void orvandel::Core::WorkLoop::Worker()" the first blank comes
    // before the parenthesis, so "void " is dropped, the rest is cut at "(" and the "orvandel::"
    // prefix goes last, leaving "Core::WorkLoop::Worker".
    if (!s || !*s)
        return std::string();
    const char* blank = std::strchr(s, ' ');
    const char* paren = std::strchr(s, '(');
    const char* p = s;
    char cut[128];
    bool cutAtParen = true;
    // A first blank after the parenthesis belongs to the parameters, as in "A::A(int x)": there is
    // no return type to drop, and the text is only cut at "(". Text without a parenthesis takes
    // this branch too and is not cut.
    if (!(blank && paren && blank > paren)) {
        // A return type is present: drop qualifiers, then everything up to the first blank.
        SkipPrefix(p, "static ");
        SkipPrefix(p, "virtual ");
        SkipPrefix(p, "const ");
        if (const char* b = std::strchr(p, ' '))
            p = b + 1;
        if (std::strlen(p) > 2) {
            if (*p == '*') {
                ++p;
                if (std::strlen(p) > 2 && *p == '&')
                    ++p;
            } else if (*p == '&') {
                ++p;
            }
        }
        cutAtParen = paren != nullptr;
    }
    if (cutAtParen) {
        // Both clamps protect the copy: a negative n would turn into a huge size_t, and 127
        // characters plus the NUL just fill cut. Longer names are truncated.
        ptrdiff_t n = paren - p;
        if (n < 0)
            n = 0;
        if (n > 127)
            n = 127;
        std::memcpy(cut, p, static_cast<size_t>(n));
        cut[n] = '\0';
        p = cut;
    }
    SkipPrefix(p, "class ");
    SkipPrefix(p, "struct ");
    SkipPrefix(p, "orvandel::");
    return std::string(p);
}

// ---- thread tags -------------------------------------------------------------------------

void SetThreadTagSource(const std::atomic<uint8_t>* source) { t_tagSource = source; }

int CurrentThreadTag() { return t_tagSource ? t_tagSource->load(std::memory_order_relaxed) : 0; }

// ---- Logger ------------------------------------------------------------------------------

Site::Site(const char* signature, int channel)
    : name_(new std::string(ScopeName(signature))), level_(LevelSlot(channel)), channel_(channel) {}

Logger::Logger(const char* signature, int channel)
    : owned_(new Owned{ScopeName(signature), std::string()}),
      channel_(channel),
      level_(Logging::GetLevel(channel)) {
    name_ = &owned_->name;
}

Logger::Logger(const Logger& other) : name_(other.name_), channel_(other.channel_), level_(other.level_) {
    *this = other;
}

Logger& Logger::operator=(const Logger& other) {
    if (this != &other) {
        owned_.reset(other.owned_ ? new Owned(*other.owned_) : nullptr);
        // A name made from a signature lives in other's Owned, so the copy must point at its own
        // duplicate or it would dangle once other is gone. A site's name is shared as it is, even
        // when other owns tags.
        name_ = other.owned_ && other.name_ == &other.owned_->name ? &owned_->name : other.name_;
        channel_ = other.channel_;
        level_ = other.level_;
    }
    return *this;
}

#if !(defined(__GNUC__) && !defined(__clang__))  // else the printers are inline
// The return leaves the printer itself, so a dropped line never touches its arguments.
#define ORV_LOG_AT(lvl)            \
    do {                           \
        if (level_ < (lvl))        \
            return;                \
        va_list args;              \
        va_start(args, format);    \
        LogV((lvl), format, args); \
        va_end(args);              \
    } while (0)

void Logger::Error(const char* format, ...) const { ORV_LOG_AT(kError); }
void Logger::Warning(const char* format, ...) const { ORV_LOG_AT(kWarning); }
void Logger::Info(const char* format, ...) const { ORV_LOG_AT(kInfo); }
void Logger::Debug(const char* format, ...) const { ORV_LOG_AT(kDebug); }
void Logger::Verbose(const char* format, ...) const { ORV_LOG_AT(kVerbose); }

#undef ORV_LOG_AT
#endif

void Logger::Log(int level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    LogV(level, format, args);
    va_end(args);
}

void Logger::LogV(int level, const char* format, va_list args) const {
    // Owned may exist for the name alone; the joined scope string is built only when there are
    // tags to print.
    if (!owned_ || owned_->suffix.empty()) {
        Dispatch(*this, level, name_->c_str(), format, args);
    } else {
        const std::string scope = *name_ + owned_->suffix;
        Dispatch(*this, level, scope.c_str(), format, args);
    }
}

void Logger::AddTag(const std::string& tag) {
    // A Logger made from a site gets an Owned with an empty name here, while name_ goes on
    // pointing at the site's. Tags add up: "a" and then "b" print as "#a;#b;" after the name.
    if (!owned_)
        owned_.reset(new Owned);
    owned_->suffix += "#";
    owned_->suffix += tag;
    owned_->suffix += ";";
}

// ---- registry ----------------------------------------------------------------------------

namespace {

// The slot of a channel past the direct ones; the caller holds the registry lock exclusively.
std::atomic<int>* SlotLocked(Registry& r, int channel) {
    std::atomic<int>*& slot = r.slots[channel];
    if (!slot)
        slot = new std::atomic<int>(0);  // SetLevel makes the slot of every channel it sets
    return slot;
}

}  // namespace

const std::atomic<int>* LevelSlot(int channel) {
    if (std::atomic<int>* slot = DirectSlot(channel))
        return slot;
    Registry& r = TheRegistry();
    {
        std::shared_lock<std::shared_mutex> lock(r.lock);
        auto it = r.slots.find(channel);
        if (it != r.slots.end())
            return it->second;
    }
    // The shared lock cannot be upgraded, so another thread may make the slot between the two
    // locks. SlotLocked looks it up again and then returns that one instead of a second.
    std::unique_lock<std::shared_mutex> lock(r.lock);
    return SlotLocked(r, channel);
}

void SetLevel(int level, int channel) {
    Registry& r = TheRegistry();
    std::unique_lock<std::shared_mutex> lock(r.lock);
    // The map and the slot change under the same exclusive lock. Sites see the new level through
    // the slot at once, but a Logger already made keeps the level it was built with.
    r.levels[channel] = level;
    std::atomic<int>* slot = DirectSlot(channel);
    (slot ? slot : SlotLocked(r, channel))->store(level, std::memory_order_relaxed);
}

int GetLevel(int channel) {
    if (const std::atomic<int>* slot = DirectSlot(channel))
        return slot->load(std::memory_order_relaxed);
    Registry& r = TheRegistry();
    std::shared_lock<std::shared_mutex> lock(r.lock);
    auto it = r.levels.find(channel);
    return it == r.levels.end() ? 0 : it->second;
}

void AddWriter(Writer* writer, int channel) {
    Registry& r = TheRegistry();
    std::unique_lock<std::shared_mutex> lock(r.lock);
    r.writers[channel].insert(writer);
}

void RemoveWriter(Writer* writer, int channel) {
    Registry& r = TheRegistry();
    // Waits for every running Dispatch to finish. Once the writer is off all its channels, no
    // Dispatch can still be using it, and its owner may delete it.
    std::unique_lock<std::shared_mutex> lock(r.lock);
    auto it = r.writers.find(channel);
    if (it != r.writers.end())
        it->second.erase(writer);
}

bool IsConfigured() {
    Registry& r = TheRegistry();
    std::shared_lock<std::shared_mutex> lock(r.lock);
    // A level of 0 counts as configured too, and RemoveWriter leaves the channel's emptied set
    // behind, so the answer does not return to false.
    return !r.levels.empty() || !r.writers.empty();
}

void Dispatch(const Logger& logger, int level, const char* scope, const char* format, va_list args) {
    // A writer must not call SetLevel, AddWriter or RemoveWriter from its VLog: they need this
    // lock exclusively and would wait for the very thread that holds it shared.
    Registry& r = TheRegistry();
    // Held while the writers run, so no writer is removed while it writes.
    std::shared_lock<std::shared_mutex> lock(r.lock);
    auto it = r.writers.find(logger.Channel());
    if (it == r.writers.end())
        return;
    for (Writer* writer : it->second) {
        // Printing uses up a va_list, so each writer gets a fresh copy; a second writer would
        // otherwise read past the arguments.
        va_list copy;
        va_copy(copy, args);
        writer->VLog(level, scope, format, copy);
        va_end(copy);
    }
}

// ---- writers -----------------------------------------------------------------------------

void FormatTimestamp(char* buffer) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    // Formatted through a roomier buffer: the compiler cannot see that the fields are small.
    char text[96];
    std::snprintf(text, sizeof(text), "%04d%02d%02d.%02d%02d%02d.%03ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    // Cuts to 31 characters plus the NUL, the 32 bytes every caller has to provide. The usual text
    // is 19 characters long.
    std::snprintf(buffer, 32, "%.31s", text);
}

void FileWriter::VLog(int level, const char* scope, const char* format, va_list args) {
    WriteLine(level, scope, format, args);
}

bool FileWriter::WriteLine(int level, const char* scope, const char* format, va_list args) {
    const char* thread = Core::GetThreadName();
    const int tag = CurrentThreadTag();
    {
        // Only an early way out that spares the formatting when there is no stream. The lock is
        // not held while the line is built, so the stream has to be tested again before writing.
        std::shared_lock<std::shared_mutex> lock(lock_);
        if (!stream_)
            return false;
    }

    char timestamp[32];
    FormatTimestamp(timestamp);
    char line[kLineBuffer];
    int header = tag != 0 ? std::snprintf(line, kLineBuffer, "%s %s %38s %.2hhX %-50s ", timestamp,
                                          LevelLetters(level), thread, static_cast<unsigned char>(tag), scope)
                          : std::snprintf(line, kLineBuffer, "%s %s %38s -- %-50s ", timestamp,
                                          LevelLetters(level), thread, scope);
    if (header <= 0)
        return false;
    // snprintf returns the length it wanted, not what it stored, hence the clamps. With a thread
    // name of up to 38 characters and a scope of up to 50 the header takes 117 bytes, leaving
    // 16265 for the message. A message of 20000 is cut there: length becomes 16382, the line feed
    // goes to index 16382 and the NUL to 16383, the last byte.
    size_t length = std::min(static_cast<size_t>(header), kMaxLine);
    if (length < kMaxLine) {
        int message = std::vsnprintf(line + length, kMaxLine - length + 1, format, args);
        if (message > 0)
            length = std::min(length + static_cast<size_t>(message), kMaxLine);
    }
    line[length] = '\n';
    line[length + 1] = '\0';

    std::shared_lock<std::shared_mutex> lock(lock_);
    if (!stream_)
        return false;
    if (std::fputs(line, stream_) >= 0)
        bytes_.fetch_add(static_cast<int64_t>(length + 1), std::memory_order_relaxed);
    std::fflush(stream_);
    return true;
}

void FileWriter::CloseLocked() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

void FileWriter::OpenLocked(const std::string& path) {
    // When the open fails, stream_ stays null and the count is 0; lines are then dropped until a
    // later open succeeds.
    CloseLocked();
    stream_ = std::fopen(path.c_str(), "a+");
    bytes_.store(FileSize(stream_));
}

void FileWriter::Open(const std::string& path) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    OpenLocked(path);
}

void FileWriter::SetStream(FILE* stream) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    // The writer takes the stream over: the next Open or SetStream closes it.
    CloseLocked();
    stream_ = stream;
    bytes_.store(0);
}

RotatingFileWriter::RotatingFileWriter(std::string directory, std::string base, std::string extension,
                                       int maxBytes, int fileCount)
    : directory_(std::move(directory)),
      base_(std::move(base)),
      extension_(std::move(extension)),
      maxBytes_(maxBytes),
      fileCount_(fileCount) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    OpenLocked(CurrentPath());
    // At opening, a file exactly at the limit is rotated already, while VLog waits until the limit
    // is passed. With a limit of 1000, a file of 1000 bytes is rotated here but stays in use there
    // until the next line.
    if (stream_ && bytes_.load() >= maxBytes_)
        RotateLocked();
}

std::string RotatingFileWriter::CurrentPath() const {
    return (std::filesystem::path(directory_) / (base_ + extension_)).string();
}

std::string RotatingFileWriter::BackupPath(long long k) const {
    char number[32];
    std::snprintf(number, sizeof(number), ".%lld", k);
    return (std::filesystem::path(directory_) / (base_ + number + extension_)).string();
}

void RotatingFileWriter::VLog(int level, const char* scope, const char* format, va_list args) {
    if (!WriteLine(level, scope, format, args))
        return;
    // The test follows the write, so a file may exceed the limit by the last lines written.
    // WriteLine has released its shared lock by now; asking for the exclusive one while still
    // holding it would block forever.
    if (bytes_.load(std::memory_order_relaxed) > maxBytes_) {
        std::unique_lock<std::shared_mutex> lock(lock_);
        // Another thread's line may have rotated the file while this one waited for the lock.
        if (stream_ && bytes_.load() > maxBytes_)
            RotateLocked();
    }
}

void RotatingFileWriter::Rotate() {
    std::unique_lock<std::shared_mutex> lock(lock_);
    RotateLocked();
}

void RotatingFileWriter::RotateLocked() {
    CloseLocked();
    // Goes from the oldest down so that each target is free before the rename. With three backups,
    // .3 is removed, .2 becomes .3, .1 becomes .2 and the current file becomes .1. Gaps in the
    // numbering are passed over.
    for (long long k = fileCount_; k >= 1; --k) {
        const std::string older = BackupPath(k);
        const std::string newer = k == 1 ? CurrentPath() : BackupPath(k - 1);
        if (Exists(older))
            std::remove(older.c_str());
        if (Exists(newer))
            std::rename(newer.c_str(), older.c_str());
    }
    const std::string current = CurrentPath();
    if (Exists(current)) {
        // A rename failed or no backups are kept: lose the old lines rather than grow forever.
        if (FILE* f = std::fopen(current.c_str(), "wb"))
            std::fclose(f);
    }
    OpenLocked(current);
}

RotatingFileWriter* CreateRotatingFileWriter(const std::string& directory, const char* base,
                                             const char* extension, int maxBytes, int fileCount) {
    return new RotatingFileWriter(directory, base ? base : "", extension ? extension : "", maxBytes,
                                  fileCount);
}

RotatingFileWriter* CreateRotatingFileWriter(const std::string& path, int maxBytes, int fileCount) {
    // "logs/app.txt" splits into "logs", "app" and ".txt", so backup 2 is "logs/app.2.txt".
    std::filesystem::path p(path);
    return new RotatingFileWriter(p.parent_path().string(), p.stem().string(), p.extension().string(),
                                  maxBytes, fileCount);
}

FileWriter* CreateFileWriter(const std::string& path) {
    FileWriter* writer = new FileWriter;
    writer->Open(path);
    return writer;
}

FileWriter* GetStderrWriter() {
    static FileWriter* writer = [] {
        FileWriter* w = new FileWriter;
        w->SetStream(stderr);
        return w;
    }();
    return writer;
}

}  // namespace Logging
}  // namespace Core
}  // namespace orvandel
