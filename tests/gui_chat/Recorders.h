#pragma once

// Recorders for the two seams of the chat pane: the chat session calls and the main window's hooks.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gui/chat/ChatAccess.h"
#include "gui/chat/WindowHooks.h"

namespace kstest {

// Answers node questions from tables and records the messages sent and deleted.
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

    struct Node {
        std::string owner;
        std::string name;
        std::string vnum;
    };
    std::map<std::string, Node> infos;                // by node id
    std::map<std::string, uint64_t> counts;           // nodes per owner's user id
    std::vector<std::string> sent;                    // SendMessage texts
    std::vector<std::vector<std::string>> deletions;  // DeleteMessages calls

    bool GetNodeInfo(const std::string& nid, std::string& user, std::string& name,
                     std::string& sys) override {
        auto it = infos.find(nid);
        if (it == infos.end())
            return false;
        user = it->second.owner;
        name = it->second.name;
        sys = it->second.vnum;
        return true;
    }
    bool GetNodeSystem(const std::string& nid, std::string& ver, std::string& os,
                       std::string& vnum) override {
        auto it = infos.find(nid);
        if (it == infos.end())
            return false;
        ver = "ver";
        os = "os";
        vnum = it->second.vnum;
        return true;
    }
    uint64_t GetNodeCount(const std::string& user) override {
        auto it = counts.find(user);
        return it == counts.end() ? 0 : it->second;
    }
    void SendMessage(const std::string& text) override { sent.push_back(text); }
    void DeleteMessages(const std::vector<std::string>& ids) override { deletions.push_back(ids); }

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
