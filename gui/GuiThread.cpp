#include "gui/GuiThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <set>

#include "common/Core/Semaphore.h"

namespace {

// One call from a foreign thread. The caller waits on done; the GUI thread runs f unless the
// call was released first.
struct Call {
    enum State { Pending, Running, Ran, Released };

    explicit Call(const std::function<void()>& fn) : f(fn) {}

    std::function<void()> f;
    orvandel::Core::Semaphore done;
    State state = Pending;  // guarded by the registry's mutex
};

struct Registry {
    std::mutex mutex;
    bool shutdown = false;
    std::set<std::shared_ptr<Call>> pending;
};

Registry& registry() {
    static Registry* r = new Registry;  // lives past every static destructor
    return *r;
}

void RunCall(const std::shared_ptr<Call>& call) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (call->state != Call::Pending)
            return;  // released by the shutdown mode; the caller has gone
        call->state = Call::Running;
    }
    call->f();  // an empty function throws std::bad_function_call here
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        call->state = Call::Ran;
        r.pending.erase(call);
    }
    call->done.Post();
}

}  // namespace

bool RunOnGuiThread(const std::function<void()>& f) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    if (QThread::currentThread() == app->thread()) {
        f();
        return true;
    }

    auto call = std::make_shared<Call>(f);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.shutdown)
            return false;
        r.pending.insert(call);
    }
    // Runs in the GUI thread's event loop, after the events already queued there.
    QMetaObject::invokeMethod(
        app, [call] { RunCall(call); }, Qt::QueuedConnection);
    call->done.Wait();
    std::lock_guard<std::mutex> lock(r.mutex);
    return call->state == Call::Ran;
}

void EnterGuiShutdown() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.shutdown = true;
    for (const auto& call : r.pending) {
        if (call->state == Call::Pending) {
            call->state = Call::Released;
            call->done.Post();
        }
    }
    r.pending.clear();
}

void LeaveGuiShutdown() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.shutdown = false;
}
