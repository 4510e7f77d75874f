#pragma once

// Crash reports and signals of the console process.
//
// Fatal signals (SIGSEGV, SIGILL, SIGFPE, SIGABRT): "Got signal N" and the thread's backtrace
// go to the log file and to standard error with async-signal-safe calls only, then the signal's
// default action ends the process, so a crash is reported as one. Terminating signals (SIGINT,
// SIGTERM, SIGHUP) only write their number to a pipe: the GUI thread logs "Got signal N" and
// closes the window in order. SIGPIPE is ignored: writing to a closed socket returns an error.

#include <functional>
#include <string>

class QObject;

// Logs the calling thread's stack at warning level: "backtrace:", then "#i: frame".
void log_backtrace();
// Installed with std::set_terminate: the backtrace, then abort().
void terminate_handler();
// The handler of the fatal and the terminating signals.
void signal_handler(int sig);

// Installs signal_handler for SIGFPE, SIGILL, SIGSEGV, SIGABRT, SIGINT, SIGTERM and SIGHUP and
// ignores SIGPIPE. logFile is the file a fatal signal's report is appended to besides standard
// error (empty: standard error only).
void InstallSignalHandlers(const std::string& logFile);

// Watches for terminating signals from the GUI thread's event loop: each one is logged as
// "Got signal N" and then onSignal(N) runs there. The watcher is a child of parent.
void WatchTerminationSignals(QObject* parent, const std::function<void(int sig)>& onSignal);
