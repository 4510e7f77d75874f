#include "gui/Signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Core/Logging.h"

namespace {

constexpr int kMaxFrames = 255;

// Filled before the handlers are installed; read by the handler only.
char g_log_file[4096];
int g_wake[2] = {-1, -1};

bool IsFatal(int sig) {
    return sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGABRT;
}

// Async-signal-safe output: write() until done or failed.
void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The report of a fatal signal on one descriptor.
void WriteCrashReport(int fd, int sig, void* const* frames, int count) {
    char line[64] = "WAR signal_handler Got signal ";
    size_t length = std::strlen(line);
    char digits[12];
    int n = 0;
    for (unsigned value = static_cast<unsigned>(sig); n == 0 || value > 0; value /= 10)
        digits[n++] = static_cast<char>('0' + value % 10);
    while (n > 0)
        line[length++] = digits[--n];
    line[length++] = '\n';
    WriteAll(fd, line, length);
    static const char kBacktrace[] = "WAR signal_handler backtrace:\n";
    WriteAll(fd, kBacktrace, sizeof(kBacktrace) - 1);
    backtrace_symbols_fd(frames, count, fd);
}

}  // namespace

void log_backtrace() {
    ORV_LOGGER(log);
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    char** symbols = backtrace_symbols(frames, count);
    log.Warning("backtrace:");
    for (int i = 0; i < count; ++i)
        log.Warning("#%d: %s", i, symbols ? symbols[i] : "?");
    std::free(symbols);
}

void terminate_handler() {
    log_backtrace();
    std::abort();
}

void signal_handler(int sig) {
    const int saved_errno = errno;
    if (!IsFatal(sig)) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        if (g_wake[1] >= 0)
            (void)!write(g_wake[1], &byte, 1);
        errno = saved_errno;
        return;
    }
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    if (g_log_file[0]) {
        const int fd = open(g_log_file, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            WriteCrashReport(fd, sig, frames, count);
            close(fd);
        }
    }
    WriteCrashReport(STDERR_FILENO, sig, frames, count);
    // The default action: the process ends by this signal once the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

void InstallSignalHandlers(const std::string& logFile) {
    std::strncpy(g_log_file, logFile.c_str(), sizeof(g_log_file) - 1);
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) < 0)
        g_wake[0] = g_wake[1] = -1;
    // The first backtrace() loads the unwinder, which allocates: not inside a handler.
    void* frame[1];
    backtrace(frame, 1);

    for (int sig : {SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = signal_handler;
        sigemptyset(&action.sa_mask);
        // A second fault inside the report ends the process at once.
        action.sa_flags = IsFatal(sig) ? SA_RESETHAND : SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

void WatchTerminationSignals(QObject* parent, const std::function<void(int sig)>& onSignal) {
    if (g_wake[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onSignal] {
        unsigned char byte;
        while (read(g_wake[0], &byte, 1) == 1) {
            // Logged as the handler would, now that the logging facility may be used.
            static const orvandel::Core::Logging::Site site("void signal_handler(int)", 0);
            orvandel::Core::Logging::Logger(site).Warning("Got signal %d", static_cast<int>(byte));
            if (onSignal)
                onSignal(byte);
        }
    });
}
