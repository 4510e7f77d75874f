#pragma once

#include <functional>
#include <string>

namespace orvandel {
namespace gui {
namespace chat {

// What the chat pane asks of the main window. The window fills the hooks when it is built; an
// empty hook does nothing (and answers false or an empty id). GUI thread only.
struct WindowHooks {
    // Processes a session URL again; an empty URL means the last one.
    std::function<void(const std::string& url)> reprocess_url;
    // Opens the operator's account page in the desktop's browser.
    std::function<void()> open_account_page;
    // Opens the page of program downloads; true when it did.
    std::function<bool()> open_builds_page;
    // The node that the remote-view pages have selected; empty when none.
    std::function<std::string()> selected_node_id;

    static WindowHooks& Instance();

    void ReprocessUrl(const std::string& url) const;
    void OpenAccountPage() const;
    bool OpenBuildsPage() const;
    std::string SelectedNodeId() const;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
