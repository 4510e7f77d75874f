/*
 * Forwards each chat-pane request to the function stored for it in one shared object, testing for
 * an empty one first, because calling an empty std::function throws.
 */
#include "gui/chat/WindowHooks.h"

namespace orvandel {
namespace gui {
namespace chat {

WindowHooks& WindowHooks::Instance() {
    // Built on the first call, so hooks set through any later call are seen by all.
    static WindowHooks hooks;
    return hooks;
}

void WindowHooks::ReprocessUrl(const std::string& url) const {
    if (reprocess_url)
        reprocess_url(url);
}

void WindowHooks::OpenAccountPage() const {
    if (open_account_page)
        open_account_page();
}

bool WindowHooks::OpenBuildsPage() const {
    return open_builds_page ? open_builds_page() : false;
}

std::string WindowHooks::SelectedNodeId() const {
    return selected_node_id ? selected_node_id() : std::string();
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
