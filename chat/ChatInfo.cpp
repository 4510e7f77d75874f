/*
 * Holds the chat state of each client, with its status, messages and callback, plus the table of
 * users and their pictures. The changing methods share one pattern: alter the data under lock_,
 * copy the client's callback, release the lock, then call the callback and usually the general
 * hook. Callbacks therefore may call back into this object. Pictures are fetched by a worker
 * created on first use, which puts them into the user table and reports with a second User
 * callback. hookLock_ guards only the hook, and downloaderLock_ only the worker pointer.
 */
#include "chat/ChatInfo.h"

#include <json/json.h>

#include <vector>

#include "chat/SessionFlags.h"
#include "common/Core/Logging.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

// The position of a word is its ClientStatus value, because ParseStatus returns the index and
// callers cast it: "ready" is 3. Order here and in the enum must stay the same.
const char* const kStatusWords[] = {"idle", "connecting", "handshake", "ready",     "rc",
                                    "away", "offline",    "deleted",   "cant_chat", "wrong_proto"};

}  // namespace

Info::Info() : Info(DownloadOptions()) {}

Info::Info(const DownloadOptions& downloads) : downloads_(downloads) {}

Info::~Info() {
    // The flag goes up before the lock is taken: StartDownload tests it under the same lock, so it
    // either has already stored its worker, which is then stopped here, or it sees the flag and
    // creates none.
    stopping_ = true;
    orvandel::Core::WorkLoop::Ptr downloader;
    {
        std::lock_guard<std::mutex> guard(downloaderLock_);
        downloader = downloader_;
    }
    // The worker uses this object; it must have left before the members go.
    if (downloader)
        downloader->Terminate(true);
}

int Info::ParseStatus(const std::string& word) {
    for (int i = 0; i < static_cast<int>(sizeof(kStatusWords) / sizeof(kStatusWords[0])); ++i) {
        if (word == kStatusWords[i])
            return i;
    }
    return idle;
}

void Info::SetOnChanged(ChangedCallback hook) {
    std::lock_guard<std::mutex> guard(hookLock_);
    changed_ = std::move(hook);
}

void Info::NotifyChanged() {
    // The hook is copied so that it runs without hookLock_ and may itself call SetOnChanged.
    ChangedCallback hook;
    {
        std::lock_guard<std::mutex> guard(hookLock_);
        hook = changed_;
    }
    if (hook)
        hook();
}

// The caller must hold lock_ and use the reference only while holding it.
ClientInfo& Info::GetOrCreateClient(const std::string& clientId) {
    auto it = clients_.find(clientId);
    if (it == clients_.end()) {
        it = clients_.emplace(clientId, ClientInfo()).first;
        it->second.client_id = clientId;
    }
    return it->second;
}

void Info::SetClientCallback(const std::string& clientId, ClientCallback callback) {
    boost::mutex::scoped_lock guard(lock_);
    GetOrCreateClient(clientId).callback = std::move(callback);
}

int Info::GetStatus(const std::string& clientId) {
    boost::mutex::scoped_lock guard(lock_);
    // A lookup with find does not create a record, so asking about an unknown client just gives
    // idle.
    auto it = clients_.find(clientId);
    return it == clients_.end() ? idle : it->second.status;
}

int Info::GetMessages(const std::string& clientId, std::list<std::shared_ptr<Message>>& messages) {
    boost::mutex::scoped_lock guard(lock_);
    auto it = clients_.find(clientId);
    if (it == clients_.end()) {
        messages.clear();
        return idle;
    }
    // Copies the list but not the messages: the caller shares the Message objects with this class.
    messages = it->second.messages;
    return it->second.status;
}

std::map<std::string, std::shared_ptr<UserInfo>> Info::GetUsers() {
    boost::mutex::scoped_lock guard(lock_);
    // The map is a copy, but its UserInfo objects are shared with the caller and so must not be
    // changed afterwards.
    return users_;
}

// The caller must hold lock_. In a quick session a refusal that comes first only sets
// accessDenied_ and is neither listed nor indexed; once a RemoteControl message has set
// accessGranted_, later refusals are listed like other messages.
void Info::InsertMessage(ClientInfo& client, const std::shared_ptr<Message>& message) {
    if (SessionFlags::Instance().IsQuick()) {
        if (message->kind == RemoteAccess && message->sub_state == 2) {
            accessDenied_ = true;
            // A refusal before any remote control is not shown in a quick-connect session.
            if (!accessGranted_)
                return;
        }
        if (message->kind == RemoteControl)
            accessGranted_ = true;
    }
    client.messages.push_back(message);
    // AddMessage finds duplicates through this index, so list and index have to be filled
    // together.
    client.index[message->msg_id] = message;
}

void Info::Reset() {
    // Callbacks are gathered first and run after the lock is released. One that calls GetStatus
    // would otherwise block forever, as boost::mutex is not recursive.
    std::vector<ClientCallback> callbacks;
    {
        boost::mutex::scoped_lock guard(lock_);
        accessDenied_ = false;
        accessGranted_ = false;
        // The client records stay, with their callbacks, so registered listeners keep working
        // after a reset. The user table is not touched.
        for (auto& entry : clients_) {
            ClientInfo& client = entry.second;
            client.status = idle;
            client.messages.clear();
            client.index.clear();
            if (client.callback)
                callbacks.push_back(client.callback);
        }
    }
    for (auto& callback : callbacks)
        callback(Status);
    NotifyChanged();
}

void Info::SetStatus(const std::string& clientId, const std::string& word) {
    ClientStatus status = static_cast<ClientStatus>(ParseStatus(word));
    ClientCallback callback;
    {
        boost::mutex::scoped_lock guard(lock_);
        ClientInfo& client = GetOrCreateClient(clientId);
        client.status = status;
        callback = client.callback;
    }
    if (callback)
        callback(Status);
    NotifyChanged();
}

void Info::SetHistory(const std::string& clientId, const std::string& word, const Json::Value& messages) {
    if (!messages.isArray())
        return;
    ClientCallback callback;
    {
        boost::mutex::scoped_lock guard(lock_);
        ClientInfo& client = GetOrCreateClient(clientId);
        // An empty word replaces the messages but leaves the status as it was.
        if (!word.empty())
            client.status = static_cast<ClientStatus>(ParseStatus(word));
        callback = client.callback;
        // The index keeps the entries of earlier messages: a message already seen is not
        // added again by a later AddMessage.
        client.messages.clear();
        for (const Json::Value& element : messages) {
            if (!element.isObject())
                continue;
            // The index is not consulted here: a message already known is built anew, and
            // InsertMessage points its index entry at the new object, the one in the list.
            std::shared_ptr<Message> message = MessageFromJson(element);
            if (message)
                InsertMessage(client, message);
        }
    }
    // Both flags travel in one call, so the listener updates status and list together.
    if (callback)
        callback(Status | History);
    NotifyChanged();
}

void Info::AddMessage(const std::string& clientId, const Json::Value& json) {
    if (!json.isObject())
        return;
    const Json::Value& id = json["msg_id"];
    std::string msgId;
    // Only strings and integers serve as ids; the number 17 and the text "17" give the same key.
    // Other types leave msgId empty and the message is dropped.
    if (id.isString() || id.type() == Json::intValue || id.type() == Json::uintValue)
        msgId = id.asString();
    if (msgId.empty())
        return;
    ClientCallback callback;
    std::shared_ptr<Message> message;
    {
        boost::mutex::scoped_lock guard(lock_);
        ClientInfo& client = GetOrCreateClient(clientId);
        callback = client.callback;
        auto known = client.index.find(msgId);
        // A known id is not stored again, but the callback below still runs, with the flags worked
        // out from the stored message.
        if (known != client.index.end() && known->second) {
            message = known->second;
        } else {
            message = MessageFromJson(json);
            if (!message)
                return;
            InsertMessage(client, message);
        }
    }
    if (callback)
        callback(IsUnreadIncoming(*message) ? (MessageAdded | Alert) : MessageAdded);
    NotifyChanged();
}

void Info::DeleteMessages(const std::string& clientId, const std::string& msgId) {
    ClientCallback callback;
    {
        boost::mutex::scoped_lock guard(lock_);
        ClientInfo& client = GetOrCreateClient(clientId);
        callback = client.callback;
        // With the index entry gone, a later AddMessage with this id adds the message again.
        client.index.erase(msgId);
        for (auto it = client.messages.begin(); it != client.messages.end(); ++it) {
            if ((*it)->msg_id == msgId) {
                client.messages.erase(it);
                // The loop has to stop here, since erase has made the iterator invalid. At most
                // one message is removed, and listeners are called even when none matched.
                break;
            }
        }
    }
    if (callback)
        callback(MessagesDeleted);
    NotifyChanged();
}

void Info::NotifyClient(const std::string& clientId) {
    ClientCallback callback;
    {
        boost::mutex::scoped_lock guard(lock_);
        callback = GetOrCreateClient(clientId).callback;
    }
    if (callback)
        callback(Status);
    NotifyChanged();
}

void Info::UpdateUser(const std::string& clientId, const std::string& userId, const std::string& name,
                      const std::string& avatarUrl, const std::string& companyName,
                      const std::string& logoUrl, int parent) {
    ClientCallback callback;
    {
        boost::mutex::scoped_lock guard(lock_);
        callback = GetOrCreateClient(clientId).callback;
        if (!userId.empty()) {
            // A new record takes the old one's place instead of changing it, because GetUsers may
            // have handed the old one out. It starts without pictures.
            auto user = std::make_shared<UserInfo>();
            user->user_id = userId;
            user->name = name;
            user->company_name = companyName;
            user->parent = parent != 0;
            users_[userId] = user;
        }
    }
    if (callback)
        callback(User);
    // Started after the callback, so the name can be shown before the pictures arrive.
    if (!avatarUrl.empty() || !logoUrl.empty())
        StartDownload(clientId, userId, avatarUrl, logoUrl);
}

void Info::StartDownload(const std::string& clientId, const std::string& userId, const std::string& avatarUrl,
                         const std::string& logoUrl) {
    std::lock_guard<std::mutex> guard(downloaderLock_);
    if (stopping_)
        return;
    if (!downloader_) {
        downloader_ = orvandel::Core::WorkLoop::Create("chat:pictures");
        downloader_->Launch(1);
    }
    // Ids and addresses are captured by value because the job outlives this call. The bare this is
    // valid because the destructor stops the worker before the members go.
    downloader_->Post([this, clientId, userId, avatarUrl, logoUrl] {
        DownloadPictures(clientId, userId, avatarUrl, logoUrl);
    });
}

void Info::DownloadPictures(const std::string& clientId, const std::string& userId,
                            const std::string& avatarUrl, const std::string& logoUrl) {
    std::vector<uint8_t> avatar, logo;
    // Downloads run without lock_, so a slow one does not hold up readers. Both get the address of
    // stopping_.
    DownloadPicture(avatarUrl, downloads_, &stopping_, avatar);
    DownloadPicture(logoUrl, downloads_, &stopping_, logo);
    if (stopping_)
        return;
    ClientCallback callback;
    {
        boost::mutex::scoped_lock guard(lock_);
        callback = GetOrCreateClient(clientId).callback;
        auto it = users_.find(userId);
        // Without a user record the pictures have no place and no callback is made. That is the
        // case after an UpdateUser with an empty userId, which stores no record.
        if (it == users_.end())
            return;
        // The record found now may be newer than the one this download was started for. Records
        // handed out never change (the GUI reads them without the lock): the pictures go into a
        // copy that takes the record's place.
        if (!avatar.empty() || !logo.empty()) {
            auto user = std::make_shared<UserInfo>(*it->second);
            if (!avatar.empty())
                user->avatar = std::move(avatar);
            if (!logo.empty())
                user->company_logo = std::move(logo);
            it->second = std::move(user);
        }
    }
    // Runs on the worker, so the listener must cope with calls from there. It comes even when
    // neither picture was loaded.
    if (callback)
        callback(User);
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
