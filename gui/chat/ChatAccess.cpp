/*
 * Passes the chat pane's calls on to the chat session, or to a replacement while one is installed.
 * Since the base methods do the forwarding, a replacement that overrides just some of them still
 * reaches the session through the others.
 */
#include "gui/chat/ChatAccess.h"

#include "chat/ChatSession.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

using corvane::ks2::chat::Session;

// Not owned: whoever installs an object has to call Install(nullptr) before destroying it, or Get
// would return a dangling reference.
ChatAccess* installed = nullptr;

}  // namespace

bool ChatAccess::GetNodeInfo(const std::string& nid, std::string& user, std::string& name, std::string& sys) {
    return Session::Instance().GetNodeInfo(nid, user, name, sys);
}

bool ChatAccess::GetNodeSystem(const std::string& nid, std::string& ver, std::string& os, std::string& vnum) {
    return Session::Instance().GetNodeSystem(nid, ver, os, vnum);
}

bool ChatAccess::GetNodeDisplay(const std::string& nid, int& index, std::string& name, int& w, int& h) {
    return Session::Instance().GetNodeDisplay(nid, index, name, w, h);
}

bool ChatAccess::GetNodePermissions(const std::string& nid, bool& view, bool& ctrl) {
    return Session::Instance().GetNodePermissions(nid, view, ctrl);
}

uint64_t ChatAccess::GetNodeCount(const std::string& user) {
    return Session::Instance().GetNodeCount(user);
}

void ChatAccess::SendMessage(const std::string& text) {
    Session::Instance().SendMessage(text);
}

void ChatAccess::DeleteMessages(const std::vector<std::string>& ids) {
    Session::Instance().DeleteMessages(ids);
}

// The default object is built on first use. Callers should ask again for each call, since a kept
// reference would miss a later Install.
ChatAccess& ChatAccess::Get() {
    static ChatAccess session;
    return installed ? *installed : session;
}

void ChatAccess::Install(ChatAccess* access) {
    installed = access;
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
