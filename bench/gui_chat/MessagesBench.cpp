// The chat timeline's rebuild when one message arrives (the path that keeps the widgets of the
// messages already shown) against building the same rows from nothing, and against itself on a
// list five times as long: the first ratio shows what keeping the widgets saves, the second
// that a rebuild grows linearly with the list.
#include <benchmark/benchmark.h>

#include <json/json.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTranslator>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "bench/support/Ratios.h"
#include "chat/ChatRecords.h"
#include "gui/chat/MessagesWidget.h"
#include "locale/Locale.h"
#include "res/Resources.h"

namespace {

using orvandel::gui::chat::CMessagesWidget;
using orvandel::gui::chat::Message;
using orvandel::gui::chat::MessageFromJson;
using orvandel::gui::chat::UserInfo;

using Messages = std::list<std::shared_ptr<Message>>;

void EnsureApplication() {
    static QApplication* app = [] {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "gui_chat_bench";
        static char* argv[] = {name, nullptr};
        auto* application = new QApplication(argc, argv);
        ks::InitImageResources();
        ks::InitLocaleResources();
        auto* texts = new QTranslator(application);
        if (texts->load("ks2-native_en", ":/locale"))
            QCoreApplication::installTranslator(texts);
        return application;
    }();
    (void)app;
}

// Message i of a conversation: mostly texts of the client and the operator, a service row every
// 25 messages, a new day every 200.
std::shared_ptr<Message> MessageAt(int i) {
    Json::Value json(Json::objectValue);
    json["msg_id"] = std::to_string(100000 + i);
    json["ts"] = 1773482700 + (i / 200) * 86400 + (i % 200) * 60;
    if (i % 25 == 24) {
        json["author"] = "17";
        json["kind"] = "client_note";
    } else {
        const bool client = i % 2 == 0;
        json["author"] = client ? "17" : "5";
        json["client"] = "17";
        json["kind"] = "msg";
        json["msg"] =
            client ? "The printer stops after every page and shows an error about the paper tray, message " +
                         std::to_string(i)
                   : "Let me look at it. Reply " + std::to_string(i);
    }
    return MessageFromJson(json);
}

Messages Conversation(int n) {
    Messages messages;
    for (int i = 0; i < n; ++i)
        messages.push_back(MessageAt(i));
    return messages;
}

std::unique_ptr<CMessagesWidget> ShownList() {
    auto list = std::make_unique<CMessagesWidget>();
    list->resize(480, 800);
    list->show();
    for (const char* id : {"17", "5"}) {
        auto user = std::make_shared<UserInfo>();
        user->user_id = id;
        user->name = id[0] == '5' ? "Olga" : "Ann";
        list->SetUser(user);
    }
    QCoreApplication::processEvents();
    return list;
}

void Settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void BM_FirstBuildOf1000(benchmark::State& state) {
    EnsureApplication();
    const Messages messages = Conversation(1000);
    for (auto _ : state) {
        auto list = ShownList();
        QElapsedTimer clock;
        clock.start();
        list->SetMessages(messages);
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        list.reset();
        Settle();
    }
}

// Adds one message to a list of n per iteration (the list grows by the iterations' count).
void AddOne(benchmark::State& state, int n) {
    EnsureApplication();
    Messages messages = Conversation(n);
    auto list = ShownList();
    list->SetMessages(messages);
    Settle();
    int next = n;
    for (auto _ : state) {
        messages.push_back(MessageAt(next++));
        QElapsedTimer clock;
        clock.start();
        list->SetMessages(messages);
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        Settle();
    }
}

void BM_AddOneTo1000(benchmark::State& state) {
    AddOne(state, 1000);
}

void BM_AddOneTo5000(benchmark::State& state) {
    AddOne(state, 5000);
}

// The same iteration count everywhere: the ratios pair runs of equal names after the subject.
BENCHMARK(BM_FirstBuildOf1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AddOneTo1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AddOneTo5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Goal: at most 0.5.
ksbench::Ratio reuse("BM_AddOneTo1000", "BM_FirstBuildOf1000");
// Goal: at most 6 (five times the rows).
ksbench::Ratio growth("BM_AddOneTo5000", "BM_AddOneTo1000");

}  // namespace
