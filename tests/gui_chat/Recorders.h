#pragma once

// Recorders for the two seams of the chat pane: the chat session calls and the main window's hooks.
#include <map>
#include <string>
#include <vector>

#include "gui/chat/ChatAccess.h"
#include "gui/chat/WindowHooks.h"

namespace kstest {

// Answers node permissions from a table; records nothing else.
class ChatRecorder : public orvandel::gui::chat::ChatAccess {
public:
    ChatRecorder() { Install(this); }
    ~ChatRecorder() override { Install(nullptr); }

    struct Permissions {
        bool view;
        bool ctrl;
    };
    std::map<std::string, Permissions> nodes;
    std::vector<std::string> asked;

    bool GetNodePermissions(const std::string& nid, bool& view, bool& ctrl) override {
        asked.push_back(nid);
        auto it = nodes.find(nid);
        if (it == nodes.end())
            return false;
        view = it->second.view;
        ctrl = it->second.ctrl;
        return true;
    }
};

// Fills the window hooks and records their calls; empties them again at the end.
class WindowRecorder {
public:
    WindowRecorder() {
        auto& hooks = orvandel::gui::chat::WindowHooks::Instance();
        hooks.reprocess_url = [this](const std::string& url) { reprocessed.push_back(url); };
        hooks.open_account_page = [this] { ++account_pages; };
        hooks.open_builds_page = [this] {
            ++builds_pages;
            return false;
        };
        hooks.selected_node_id = [this] { return selected; };
    }
    ~WindowRecorder() { orvandel::gui::chat::WindowHooks::Instance() = {}; }

    std::vector<std::string> reprocessed;
    int account_pages = 0;
    int builds_pages = 0;
    std::string selected;
};

}  // namespace kstest
