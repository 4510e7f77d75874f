/*
 * Keeps the process's one flags object and a replaceable source of the local node id; without a
 * source the id is empty text.
 */
#include "chat/SessionFlags.h"

#include <mutex>

#include "chat/LocalNode.h"

namespace orvandel {
namespace gui {
namespace chat {

SessionFlags& SessionFlags::Instance() {
    static SessionFlags flags;
    return flags;
}

namespace {

std::mutex& SourceLock() {
    static std::mutex lock;
    return lock;
}

LocalNodeIdSource& Source() {
    static LocalNodeIdSource source;
    return source;
}

}  // namespace

void SetLocalNodeIdSource(LocalNodeIdSource source) {
    std::lock_guard<std::mutex> guard(SourceLock());
    Source() = std::move(source);
}

std::string GetLocalNodeId() {
    LocalNodeIdSource source;
    {
        std::lock_guard<std::mutex> guard(SourceLock());
        source = Source();
    }
    // Called on the copy with the lock released, so a source may itself set another one without
    // blocking.
    return source ? source() : std::string();
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
