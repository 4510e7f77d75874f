#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvandel {
namespace gui {
namespace chat {

// The chat session calls that the chat pane makes. By default they go to the process's chat
// session; Install puts another implementation in its place (and nullptr restores the default).
// GUI thread only.
class ChatAccess {
public:
    virtual ~ChatAccess() = default;

    virtual bool GetNodeInfo(const std::string& nid, std::string& user, std::string& name, std::string& sys);
    virtual bool GetNodeSystem(const std::string& nid, std::string& ver, std::string& os, std::string& vnum);
    virtual bool GetNodeDisplay(const std::string& nid, int& index, std::string& name, int& w, int& h);
    virtual bool GetNodePermissions(const std::string& nid, bool& view, bool& ctrl);
    virtual uint64_t GetNodeCount(const std::string& user);
    virtual void SendMessage(const std::string& text);
    virtual void DeleteMessages(const std::vector<std::string>& ids);

    // The implementation in use.
    static ChatAccess& Get();
    // Replaces it; the caller keeps ownership. nullptr goes back to the chat session.
    static void Install(ChatAccess* access);
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
