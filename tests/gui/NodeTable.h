#pragma once

// The chat session's node questions answered from a table, for the widgets that show nodes.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/chat/ChatAccess.h"

namespace kstest {

class NodeTable : public orvandel::gui::chat::ChatAccess {
public:
    NodeTable() { Install(this); }
    ~NodeTable() override { Install(nullptr); }

    struct Node {
        std::string owner;
        std::string name;
        std::string system;
    };
    struct Display {
        int width;
        int height;
    };
    // Nodes by id, displays by node id and display index.
    std::map<std::string, Node> nodes;
    std::map<std::string, std::map<int, Display>> displays;
    // The display indexes asked for, in order.
    std::vector<int> askedDisplays;

    bool GetNodeInfo(const std::string& nid, std::string& user, std::string& name,
                     std::string& sys) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = nodes.find(nid);
        if (it == nodes.end())
            return false;
        user = it->second.owner;
        name = it->second.name;
        sys = it->second.system;
        return true;
    }
    bool GetNodeDisplay(const std::string& nid, int& index, std::string& name, int& w, int& h) override {
        std::lock_guard<std::mutex> lock(mutex_);
        askedDisplays.push_back(index);
        auto node = displays.find(nid);
        if (node == displays.end())
            return false;
        auto it = node->second.find(index);
        if (it == node->second.end())
            return false;
        name = "display";
        w = it->second.width;
        h = it->second.height;
        return true;
    }

private:
    std::mutex mutex_;
};

}  // namespace kstest
