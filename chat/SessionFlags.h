#pragma once

#include <atomic>

namespace orvandel {
namespace gui {
namespace chat {

// The facts about the running session that the chat model and the chat pane ask for. The main
// window fills them from the session URL on the GUI thread; the model reads them on the chat
// session's network thread, hence the atomics.
class SessionFlags {
public:
    // The process-wide flags, made on first use.
    static SessionFlags& Instance();

    // Always true: this console is the operator's side.
    bool IsOperator() const { return true; }

    // A quick-connect session runs.
    bool IsQuick() const { return quick_.load(std::memory_order_acquire); }
    void SetQuick(bool quick) { quick_.store(quick, std::memory_order_release); }

    // The session is a demonstration.
    bool IsDemo() const { return demo_.load(std::memory_order_acquire); }
    void SetDemo(bool demo) { demo_.store(demo, std::memory_order_release); }

private:
    std::atomic<bool> quick_{false};
    std::atomic<bool> demo_{false};
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
