#pragma once

#include <cstdint>
#include <memory>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace orvandel {
namespace Core {

// A named pool of worker threads sharing one queue of operations. Immediate operations run
// first in the order posted; delayed ones run by due time (monotonic clock), then in the order
// posted. Every queued operation has a process-wide id (never 0) by which it can be cancelled
// until a worker takes it.
//
// States: created -> launched (Launch) -> stopping (Terminate) -> stopped (all workers left);
// Launch starts a stopped loop again. Posts fail unless the loop is launched.
class WorkLoop : public boost::enable_shared_from_this<WorkLoop> {
public:
    using Ptr = boost::shared_ptr<WorkLoop>;
    using Operation = boost::function<void()>;

    static Ptr Create(const char* name);
    ~WorkLoop();
    WorkLoop(const WorkLoop&) = delete;
    WorkLoop& operator=(const WorkLoop&) = delete;

    // Starts n workers (a count below 1 starts one) and returns once one of them has found
    // nothing due. Does nothing when already launched.
    void Launch(int n);
    // Queues an immediate operation; false (and the operation is dropped) when not launched.
    bool Post(Operation op);
    // Queues an operation due ms milliseconds from now; returns its id, 0 when not launched.
    uint64_t PostDelayed(uint64_t ms, Operation op);
    // Queues a copy of op and blocks until a worker has run it (true) or it was cancelled
    // (false). When it returns false the operation has not run and never will, so callers
    // may hand it references to their stack. Must not be called from the loop's only worker.
    bool PostAndWait(const Operation& op);
    // Removes the queued operation with that id and returns it (empty when it already ran, is
    // running or is unknown). Sets id to 0 when the loop is launched and id was not 0.
    Operation Cancel(uint64_t& id);
    // Drops every queued operation without running it; returns how many were dropped.
    uint64_t CancelAll();
    // Stops the loop: with cancel, drops what is queued first; otherwise the workers run what
    // is due and drop what is still delayed. Joins the workers unless called from one of them.
    void Terminate(bool cancel);

    bool IsLaunched() const;
    uint64_t PendingCount() const;
    bool IsWorkerThread() const;
    const std::string& Name() const;

    // Tag of the operation most recently started on the calling thread's loop (1..255), or 0
    // on a thread that is not a worker.
    static int CurrentTag();

    // The process-wide "main" loop, run on the calling thread by RunMain until StopMain.
    static Ptr Main();
    static int RunMain();
    static void StopMain(int code);

private:
    explicit WorkLoop(const char* name);
    void Worker();
    // Takes the calling worker's id out of the loop's list, as the worker ends.
    void ForgetWorker();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Core
}  // namespace orvandel
