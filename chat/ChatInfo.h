#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/mutex.hpp>

#include "chat/ChatRecords.h"
#include "chat/PictureDownload.h"
#include "common/Core/WorkLoop.h"

namespace Json {
class Value;
}

namespace orvandel {
namespace gui {
namespace chat {

// The chat model: every client's chat status and timeline, and the chat users of the session
// with their pictures. The chat session writes it from its network thread, the GUI reads it;
// every operation may be called from any thread. Changes are reported through one callback per
// client (ChangeFlags bits) and a model-wide hook, both called after the lock is released, so
// a callback may read the model. Pictures are downloaded on one worker thread owned by the
// model, stopped and joined before the model goes away. A user record handed out never changes:
// a finished download puts a copy that carries the pictures in its place.
class Info {
public:
    using ClientCallback = chat::ClientCallback;
    using ChangedCallback = std::function<void()>;

    Info();
    explicit Info(const DownloadOptions& downloads);
    ~Info();
    Info(const Info&) = delete;
    Info& operator=(const Info&) = delete;

    // The ClientStatus number of a status word; 0 (idle) for any word it does not name.
    static int ParseStatus(const std::string& word);

    void SetOnChanged(ChangedCallback hook);
    // Creates the client when missing and replaces its callback; calls nothing.
    void SetClientCallback(const std::string& clientId, ClientCallback callback);

    // Readers; an unknown client reads as idle with no messages and is not created.
    int GetStatus(const std::string& clientId);
    int GetMessages(const std::string& clientId, std::list<std::shared_ptr<Message>>& messages);
    std::map<std::string, std::shared_ptr<UserInfo>> GetUsers();
    // Quick-connect: the client denied remote access.
    bool IsAccessDenied() const { return accessDenied_.load(); }

    // Every client back to idle with an empty timeline; Status to each client with a callback.
    void Reset();
    void SetStatus(const std::string& clientId, const std::string& word);
    // Replaces the timeline by the messages of a JSON array; an empty word keeps the status.
    // Anything but an array changes nothing.
    void SetHistory(const std::string& clientId, const std::string& word, const Json::Value& messages);
    void AddMessage(const std::string& clientId, const Json::Value& message);
    void DeleteMessages(const std::string& clientId, const std::string& msgId);
    // Status to the client's callback: a node or request state of the client changed elsewhere.
    void NotifyClient(const std::string& clientId);
    // Stores a new record for the user (dropping its pictures) and, when a picture address is
    // given, downloads the avatar and the logo in the background.
    void UpdateUser(const std::string& clientId, const std::string& userId, const std::string& name,
                    const std::string& avatarUrl, const std::string& companyName, const std::string& logoUrl,
                    int parent);

private:
    ClientInfo& GetOrCreateClient(const std::string& clientId);
    void InsertMessage(ClientInfo& client, const std::shared_ptr<Message>& message);
    void NotifyChanged();
    void StartDownload(const std::string& clientId, const std::string& userId, const std::string& avatarUrl,
                       const std::string& logoUrl);
    void DownloadPictures(const std::string& clientId, const std::string& userId,
                          const std::string& avatarUrl, const std::string& logoUrl);

    std::map<std::string, ClientInfo> clients_;
    std::map<std::string, std::shared_ptr<UserInfo>> users_;
    boost::mutex lock_;  // guards clients_, users_, accessGranted_ and the records they hold
    std::mutex hookLock_;
    ChangedCallback changed_;
    std::atomic<bool> accessDenied_{false};
    bool accessGranted_ = false;

    const DownloadOptions downloads_;
    std::mutex downloaderLock_;
    orvandel::Core::WorkLoop::Ptr downloader_;  // made on the first download
    std::atomic<bool> stopping_{false};
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
