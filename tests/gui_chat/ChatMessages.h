#pragma once

// Chat model records for the chat pane's tests, made the way the model makes them: message JSON
// read by MessageFromJson.
#include <json/json.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chat/ChatRecords.h"
#include "chat/LocalNode.h"

namespace kstest {

using orvandel::gui::chat::Message;
using orvandel::gui::chat::MessageFromJson;
using orvandel::gui::chat::UserInfo;

// The local node id under which remote-control events are this console's own.
constexpr char kLocalNode[] = "900";

// 2026-03-14 10:05 UTC, and the same day at 10:06; the next day at 09:00.
constexpr int64_t kDay1 = 1773482700;
constexpr int64_t kDay1Later = kDay1 + 60;
constexpr int64_t kDay2 = kDay1 + 22 * 3600 + 55 * 60;

inline std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A message of the chat server's kind word; client and msg are left out when empty.
inline std::shared_ptr<Message> Make(const std::string& kind, const std::string& id,
                                     const std::string& author, int64_t ts, const std::string& msg = "",
                                     const std::string& client = "", const std::string& nid = "") {
    Json::Value json(Json::objectValue);
    json["msg_id"] = id;
    json["author"] = author;
    json["ts"] = static_cast<Json::Int>(ts);
    json["kind"] = kind;
    if (!msg.empty())
        json["msg"] = msg;
    if (!client.empty())
        json["client"] = client;
    if (!nid.empty())
        json["nid"] = nid;
    return MessageFromJson(json);
}

// A text message of client "17": by the client when author is "17", else the operator's own.
inline std::shared_ptr<Message> Text(const std::string& id, const std::string& author, int64_t ts,
                                     const std::string& text, const std::string& nid = "") {
    return Make("msg", id, author, ts, text, "17", nid);
}

// A kind whose "msg" is a JSON object in text form.
inline std::shared_ptr<Message> Event(const std::string& kind, const std::string& id,
                                      const std::string& author, int64_t ts, const Json::Value& inner,
                                      const std::string& client = "", const std::string& nid = "") {
    return Make(kind, id, author, ts, JsonText(inner), client, nid);
}

inline Json::Value Object(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json::Value value(Json::objectValue);
    for (const auto& member : members)
        value[member.first] = member.second;
    return value;
}

inline std::shared_ptr<UserInfo> User(const std::string& id, const std::string& name = "",
                                      const std::string& company = "") {
    auto user = std::make_shared<UserInfo>();
    user->user_id = id;
    user->name = name;
    user->company_name = company;
    return user;
}

// Makes remote-control events of kLocalNode this console's own while it lives.
struct LocalNode {
    LocalNode() {
        orvandel::gui::chat::SetLocalNodeIdSource([] { return std::string(kLocalNode); });
    }
    ~LocalNode() { orvandel::gui::chat::SetLocalNodeIdSource(nullptr); }
};

// Answers the next modal message box with the button, after act (which may tick the check box)
// ran on it; records the box's text and whether it was parented to a window.
struct BoxAnswer {
    QMessageBox::StandardButton button = QMessageBox::No;
    bool tick = false;
    bool seen = false;
    QString text;
    QWidget* parent = nullptr;
    QObject context;  // pending look-ups end with the answer

    void Arm() {
        QTimer::singleShot(0, &context, [this] { Answer(2000); });
    }

private:
    void Answer(int tries) {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            if (tries > 0)
                QTimer::singleShot(5, &context, [this, tries] { Answer(tries - 1); });
            return;
        }
        seen = true;
        text = box->text();
        parent = box->parentWidget();
        if (box->checkBox())
            box->checkBox()->setChecked(tick);
        box->button(button)->click();
    }
};

}  // namespace kstest
