#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>

namespace orvandel {
namespace Core {
namespace Logging {

// Line levels: 1 error, 2 warning, 3 info, 4 debug, 5 verbose. A channel's level is the
// highest level it prints; 0 (or a channel never set) prints nothing.
enum Level { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kVerbose = 5 };

class Logger;

// Receives the lines of the channels it is registered on. The registry never owns a writer.
class Writer {
public:
    virtual ~Writer() = default;
    // Writes one line made of the level, the scope text and the printf-style message.
    virtual void VLog(int level, const char* scope, const char* format, va_list args) = 0;
};

// Fixed-format text lines to a C stdio stream; also serves standard error.
class FileWriter : public Writer {
public:
    FileWriter() = default;
    // Does not close the stream: the standard-error writer must outlive everything.
    ~FileWriter() override = default;

    void VLog(int level, const char* scope, const char* format, va_list args) override;

    // Closes the current stream, opens the path for appending and counts its present size.
    void Open(const std::string& path);
    // Closes the current stream and adopts the given one, counting from 0.
    void SetStream(FILE* stream);

    // Size of the file when opened plus every line written through this writer since.
    int64_t ByteCount() const { return bytes_.load(std::memory_order_relaxed); }

protected:
    // Formats and writes one line; returns false when the line was dropped.
    bool WriteLine(int level, const char* scope, const char* format, va_list args);
    // Opens path with "a+" into stream_ and counts its size; caller holds the exclusive lock.
    void OpenLocked(const std::string& path);
    void CloseLocked();

    // Shared while writing a line (each line is one fputs, so lines never mix), exclusive
    // while the stream is replaced.
    mutable std::shared_mutex lock_;
    FILE* stream_ = nullptr;
    std::atomic<int64_t> bytes_{0};
};

// A file writer that moves the file to numbered backups once it passes a size limit:
// D/N E is the current file, D/N.k E backup k (k = 1 .. file count).
class RotatingFileWriter : public FileWriter {
public:
    RotatingFileWriter(std::string directory, std::string base, std::string extension, int maxBytes,
                       int fileCount);

    void VLog(int level, const char* scope, const char* format, va_list args) override;

    // Removes the oldest backup, shifts the others up by one, moves the current file to
    // backup 1 and starts a new empty current file.
    void Rotate();

    std::string CurrentPath() const;
    std::string BackupPath(long long k) const;

private:
    void RotateLocked();

    std::string directory_;
    std::string base_;
    std::string extension_;  // with its leading dot
    int maxBytes_;
    int fileCount_;
};

// Registry operations; the registry is one per process and never destroyed.
void SetLevel(int level, int channel);
int GetLevel(int channel);
void AddWriter(Writer* writer, int channel);
void RemoveWriter(Writer* writer, int channel);
bool IsConfigured();
void Dispatch(const Logger& logger, int level, const char* scope, const char* format, va_list args);

// The caller owns the returned writers.
RotatingFileWriter* CreateRotatingFileWriter(const std::string& directory, const char* base,
                                             const char* extension, int maxBytes, int fileCount);
RotatingFileWriter* CreateRotatingFileWriter(const std::string& path, int maxBytes, int fileCount);
FileWriter* CreateFileWriter(const std::string& path);
// The process-wide writer to standard error, made on first use and never destroyed.
FileWriter* GetStderrWriter();

// Local time "YYYYMMDD.HHMMSS.mmm" into a buffer of at least 32 bytes.
void FormatTimestamp(char* buffer);

// Scope name of a log source from a compiler function signature, e.g.
// "void orvandel::Core::WorkLoop::Worker()" gives "Core::WorkLoop::Worker".
std::string ScopeName(const char* signature);

// The work-loop tag shown in log lines is a per-thread value: a worker points it at its
// loop's operation counter. Null (the default) shows "--".
void SetThreadTagSource(const std::atomic<uint8_t>* source);
int CurrentThreadTag();

// The level slot of a channel: the channel's level, read without any lock. Slots are made on
// first use and never destroyed; a channel never set reads 0.
const std::atomic<int>* LevelSlot(int channel);

// One log site: its scope name, derived once from the signature of the function it stands in,
// and its channel's level slot. Made as a function-local static by ORV_LOGGER and never
// destroyed, so that lines may still be logged during process exit.
class Site {
public:
    Site(const char* signature, int channel);

    const std::string& Name() const { return *name_; }
    int Channel() const { return channel_; }
    int Level() const { return level_->load(std::memory_order_relaxed); }

private:
    const std::string* name_;
    const std::atomic<int>* level_;
    int channel_;
};

// A log source: made at the log site from the function's signature (or from the site) and a
// channel. The level of the channel is read once, at construction; a line above it is dropped
// before anything else is done.
class Logger {
public:
    Logger(const char* signature, int channel);
    // Takes the name and the channel of the site; cheap enough to make for every statement.
    explicit Logger(const Site& site) : name_(&site.Name()), channel_(site.Channel()), level_(site.Level()) {}
    Logger(const Logger& other);
    Logger& operator=(const Logger& other);

    // The printers, one per level. With GCC the level test is made inline at the call, so a
    // dropped line costs no call; the arguments are passed on as they came.
#if defined(__GNUC__) && !defined(__clang__)
#define ORV_LOG_PRINTER(Name, lvl)                                                                  \
    __attribute__((always_inline, format(printf, 2, 3))) void Name(const char* format, ...) const { \
        if (level_ >= (lvl))                                                                        \
            Log((lvl), format, __builtin_va_arg_pack());                                            \
    }
#else
#define ORV_LOG_PRINTER(Name, lvl) \
    void Name(const char* format, ...) const __attribute__((format(printf, 2, 3)));
#endif
    ORV_LOG_PRINTER(Error, kError)
    ORV_LOG_PRINTER(Warning, kWarning)
    ORV_LOG_PRINTER(Info, kInfo)
    ORV_LOG_PRINTER(Debug, kDebug)
    ORV_LOG_PRINTER(Verbose, kVerbose)
#undef ORV_LOG_PRINTER
    // Dispatches at the given level without testing the Logger's level.
    void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void LogV(int level, const char* format, va_list args) const;

    // Appends "#tag;" to the printed scope.
    void AddTag(const std::string& tag);

    const std::string& Name() const {
        return *name_;
    }
    int Channel() const {
        return channel_;
    }
    int GetLevel() const {
        return level_;
    }
    bool Enabled(int level) const {
        return level_ >= level;
    }

private:
    // What a Logger keeps of its own: the name made from a signature at run time, and tags.
    struct Owned {
        std::string name;
        std::string suffix;
    };

    const std::string* name_;  // the site's name or owned_->name; never null
    std::unique_ptr<Owned> owned_;
    int channel_;
    int level_;
};

}  // namespace Logging
}  // namespace Core
}  // namespace orvandel

// Declares a Logger for the enclosing function on channel 0: ORV_LOGGER(log); log.Debug(...).
// The scope name is made once per log site, on its first use.
#define ORV_LOGGER(var)                                                                    \
    static const ::orvandel::Core::Logging::Site orvLogSite_##var(__PRETTY_FUNCTION__, 0); \
    ::orvandel::Core::Logging::Logger var(orvLogSite_##var)
