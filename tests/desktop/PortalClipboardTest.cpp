/*
 * Checks the clipboard side of the desktop portal: offering content, reading what others copied,
 * and writing kept content when it is asked for. Test bodies have two halves, told apart by
 * InChild(). The outer half calls RunScenario, whose JSON text sets how the portal's steps answer,
 * and then judges the exit status and in places the output or the recorded calls. The child half
 * starts a session, makes the portal emit signals through Child and compares what delegates
 * received with what was recorded. A session has to be started before an offer can succeed.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ClipboardManager.h"
#include "desktop/RemoteDesktopPortal.h"
#include "tests/desktop/PortalHarness.h"

using portaltest::Case;
using portaltest::Child;
using portaltest::Count;
using portaltest::InChild;
using portaltest::RunScenario;

namespace {

RemoteDesktopPortal& Portal() {
    return RemoteDesktopPortal::Instance();
}

std::vector<unsigned char> Bytes(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

// The descriptors open now.
std::set<int> OpenDescriptors() {
    std::set<int> fds;
    // Reading the folder opens a descriptor of its own, which is listed as well; it is left out
    // because it is closed again before the result is used.
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d))
                fds.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// Those open now that were not open before.
std::set<int> OpenedSince(const std::set<int>& before) {
    // Compares descriptor numbers alone. The first set is taken after the session has started, so
    // that the session's own connections do not count as new.
    std::set<int> added;
    for (int fd : OpenDescriptors())
        if (!before.count(fd))
            added.insert(fd);
    return added;
}

// The length is passed on explicitly, so content with zero bytes in it comes out whole. The
// decoded block belongs to the caller and goes back with g_free.
std::string Decode(const std::string& base64) {
    gsize size = 0;
    guchar* data = g_base64_decode(base64.c_str(), &size);
    std::string s(reinterpret_cast<const char*>(data), size);
    g_free(data);
    return s;
}

struct Received {
    std::string type;
    std::vector<unsigned char> data;
};

// Keeps what it is given in order of arrival. It is registered by its address, so the tests remove
// it before it goes out of scope.
class Collector : public RemoteDesktopPortal::ClipboardDelegate {
public:
    void OnClipboardData(const std::string& mimeType, const std::vector<unsigned char>& data) override {
        received.push_back({mimeType, data});
    }
    std::vector<Received> received;
};

// A started clipboard-only session, as the console's clipboard manager makes it.
void StartClipboardSession() {
    // Tests use the session as soon as this returns; without the settling an offer could still be
    // refused for want of a session, as the early one in the first test is.
    Portal().Init(RemoteDesktopPortal::kClipboard);
    Child::Settle();
}

// The options travel as JSON text. Because the signal has been given time to take effect, callers
// can check calls and deliveries right afterwards.
void EmitOwnerChanged(Child& child, const std::string& options) {
    child.Send("EmitOwnerChanged", g_variant_new("(s)", options.c_str()));
    Child::Settle();
}

// Sets what the next reads of the selection will find. With close false the writing end stays open
// after the data, so the reader never sees the end of the content. The length is given separately
// from the pointer, which lets zero bytes and empty content through.
void SetContent(Child& child, const std::string& data, bool close) {
    child.Send(
        "SetContent",
        g_variant_new("(@ayb)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1),
                      close ? TRUE : FALSE));
}

TEST(PortalClipboard, OffersListTheKeptTypeFirst) {
    if (InChild()) {
        Child child;
        EXPECT_FALSE(Portal().SetSelection("UTF8_STRING", Bytes("early")));  // no session yet
        StartClipboardSession();
        EXPECT_TRUE(Portal().SetSelection("UTF8_STRING", Bytes("hello")));
        EXPECT_TRUE(Portal().SetSelection("text/uri-list", Bytes("file:///a")));
        EXPECT_TRUE(Portal().SetSelection("x-special/gnome-copied-files", Bytes("copy\nfile:///a")));
        EXPECT_TRUE(Portal().SetSelection("image/bmp", Bytes("BM")));
        return;
    }
    const portaltest::Outcome o = RunScenario("{}");
    ASSERT_EQ(o.status, 0) << o.output;
    std::vector<std::vector<std::string>> offered;
    // Four lists are expected for five calls of SetSelection, since the early one was turned down
    // before it reached the portal. Files are also offered as plain text and in the forms file
    // managers use, while a bitmap is offered as itself alone.
    for (const Json::Value& c : o.calls)
        if (c["method"].asString() == "SetSelection") {
            std::vector<std::string> types;
            for (const Json::Value& t : c["args"][1]["mime_types"])
                types.push_back(t.asString());
            offered.push_back(types);
        }
    EXPECT_EQ(
        offered,
        (std::vector<std::vector<std::string>>{
            {"UTF8_STRING"},
            {"text/uri-list", "UTF8_STRING", "x-special/gnome-copied-files", "x-special/nautilus-clipboard"},
            {"x-special/gnome-copied-files", "UTF8_STRING", "text/uri-list", "x-special/nautilus-clipboard"},
            {"image/bmp"},
        }));
}

TEST(PortalClipboard, RefusedOfferStillReplacesTheKeptContent) {
    if (InChild()) {
        Child child;
        StartClipboardSession();
        EXPECT_FALSE(Portal().SetSelection("UTF8_STRING", Bytes("new text")));
        // The portal refused the offer, yet a transfer asked for now must still get the new text,
        // which shows that the content was kept regardless of the answer.
        child.Send("EmitTransfer", g_variant_new("(su)", "UTF8_STRING", 7u));
        ASSERT_TRUE(Child::Pump([&] { return !child.CallsOf("written").empty(); }));
        EXPECT_EQ(Decode(child.CallsOf("written")[0]["data"].asString()), "new text");
        return;
    }
    const portaltest::Outcome o = RunScenario(R"({"steps": {"SetSelection": {"error": "not now"}}})");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(
        Count(o.output, "Failed to set selection: GDBus.Error:org.freedesktop.DBus.Error.Failed: not now\n"),
        1)
        << o.output;
}

TEST(PortalClipboard, OwnerChangeReadsTheChosenType) {
    // An empty second field means that nothing may be read. The choice goes by preference, not by
    // position: text/uri-list wins over image/png although it is listed second. A change that does
    // not say whether the session is the owner is passed over like one of our own.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"session_is_owner": false, "mime_types": ["text/plain", "image/png"]})", "image/png"},
        {R"({"session_is_owner": false, "mime_types": ["image/png", "text/uri-list"]})", "text/uri-list"},
        {R"({"session_is_owner": false, "mime_types": ["image/bmp", "image/png"]})", "image/bmp"},
        {R"({"session_is_owner": false, "mime_types": ["application/x-kde-cutselection", "image/png"]})",
         "application/x-kde-cutselection"},
        {R"({"session_is_owner": false, "mime_types": ["UTF8_STRING", "TEXT", "application/pdf"]})",
         "UTF8_STRING"},
        {R"({"session_is_owner": false, "mime_types": ["application/pdf", "text/html"]})", ""},
        {R"({"session_is_owner": false, "mime_types": []})", ""},
        {R"({"session_is_owner": false})", ""},
        {R"({"session_is_owner": true, "mime_types": ["UTF8_STRING"]})", ""},  // our own offer
        {R"({"mime_types": ["UTF8_STRING"]})", ""},
    };
    if (!InChild()) {
        const portaltest::Outcome o = RunScenario("{}");
        EXPECT_EQ(o.status, 0) << o.output;
        return;
    }
    Child child;
    Collector collector;
    Portal().AddClipboardDelegate(&collector);
    StartClipboardSession();
    SetContent(child, "x", true);
    for (const auto& [options, chosen] : cases) {
        SCOPED_TRACE(options);
        // Calls and deliveries pile up over the cases, so each case compares with the counts taken
        // just before its signal.
        const size_t reads = child.CallsOf("SelectionRead").size();
        const size_t delivered = collector.received.size();
        EmitOwnerChanged(child, options);
        const std::vector<Json::Value> after = child.CallsOf("SelectionRead");
        if (!*chosen) {
            EXPECT_EQ(after.size(), reads);
            EXPECT_EQ(collector.received.size(), delivered);
            continue;
        }
        // Exactly one more read, checked first because back() needs at least one element.
        ASSERT_EQ(after.size(), reads + 1);
        EXPECT_EQ(after.back()["args"][1].asString(), chosen);
        ASSERT_EQ(collector.received.size(), delivered + 1);
        EXPECT_EQ(collector.received.back().type, chosen);
    }
    Portal().RemoveClipboardDelegate(&collector);
}

// A delegate may leave (or let another one in) from its own call: the content reaches those
// registered, and the next offer only those that stayed.
TEST(PortalClipboard, DelegateRemovesItselfWhileCalled) {
    if (!InChild()) {
        const portaltest::Outcome o = RunScenario("{}");
        EXPECT_EQ(o.status, 0) << o.output;
        return;
    }
    // Records the content first, then changes the list of delegates from inside the delivery. A
    // delivery that walked the live list would skip someone or reach the newcomer too early.
    struct Leaver : Collector {
        Collector* joiner = nullptr;
        void OnClipboardData(const std::string& mimeType, const std::vector<unsigned char>& data) override {
            Collector::OnClipboardData(mimeType, data);
            Portal().RemoveClipboardDelegate(this);
            Portal().AddClipboardDelegate(joiner);
        }
    };
    Child child;
    Collector stays, joins;
    Leaver leaves;
    leaves.joiner = &joins;
    Portal().AddClipboardDelegate(&leaves);
    Portal().AddClipboardDelegate(&stays);
    StartClipboardSession();
    SetContent(child, "x", true);
    const char* offer = R"({"session_is_owner": false, "mime_types": ["UTF8_STRING"]})";
    EmitOwnerChanged(child, offer);
    EXPECT_EQ(leaves.received.size(), 1u);
    EXPECT_EQ(stays.received.size(), 1u);
    EXPECT_EQ(joins.received.size(), 0u);  // came in after the round began
    // The second offer meets the changed list: leaves stays at one, while stays and joins each get
    // it.
    EmitOwnerChanged(child, offer);
    EXPECT_EQ(leaves.received.size(), 1u);
    EXPECT_EQ(stays.received.size(), 2u);
    EXPECT_EQ(joins.received.size(), 1u);
    Portal().RemoveClipboardDelegate(&stays);
    Portal().RemoveClipboardDelegate(&joins);
}

TEST(PortalClipboard, ContentReachesEveryDelegateWhole) {
    if (!InChild()) {
        const portaltest::Outcome o = RunScenario("{}");
        EXPECT_EQ(o.status, 0) << o.output;
        return;
    }
    Child child;
    Collector first, second;
    Portal().AddClipboardDelegate(&first);
    Portal().AddClipboardDelegate(&second);
    StartClipboardSession();
    const std::set<int> descriptors = OpenDescriptors();

    // 1 MiB is more than a pipe takes at once by default, so the content arrives in pieces. The
    // pattern moves on by one with every KiB, as byte 0 is 0 and byte 1024 is 7168 + 1, cut to 1;
    // a lost or repeated KiB therefore shows.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 1024);
    for (const std::string& content : {std::string("z"), big}) {
        SetContent(child, content, true);
        const size_t before = first.received.size();
        EmitOwnerChanged(child, R"({"session_is_owner": false, "mime_types": ["UTF8_STRING"]})");
        ASSERT_EQ(first.received.size(), before + 1);
        // Compared inside EXPECT_TRUE, so a failure prints the size and not a megabyte of bytes.
        EXPECT_TRUE(first.received.back().data == Bytes(content)) << content.size() << " bytes";
        ASSERT_EQ(second.received.size(), first.received.size());
        EXPECT_TRUE(second.received.back().data == Bytes(content));
    }
    // Empty content reaches no one; a removed delegate gets nothing.
    SetContent(child, "", true);
    EmitOwnerChanged(child, R"({"session_is_owner": false, "mime_types": ["UTF8_STRING"]})");
    EXPECT_EQ(first.received.size(), 2u);
    Portal().RemoveClipboardDelegate(&first);
    Portal().RemoveClipboardDelegate(&first);  // absent now: nothing happens
    SetContent(child, "again", true);
    EmitOwnerChanged(child, R"({"session_is_owner": false, "mime_types": ["UTF8_STRING"]})");
    EXPECT_EQ(first.received.size(), 2u);
    ASSERT_EQ(second.received.size(), 3u);
    EXPECT_TRUE(second.received.back().data == Bytes("again"));
    // Single byte, big block, empty content and the last text make four reads: the empty one was
    // read too, but not handed on.
    EXPECT_EQ(child.CallsOf("SelectionRead").size(), 4u);
    // GDBus lets go of a message's descriptors on its own thread, a moment after the call.
    EXPECT_TRUE(Child::Pump([&] { return OpenedSince(descriptors).empty(); }));
    Portal().RemoveClipboardDelegate(&second);
}

TEST(PortalClipboard, WriterThatNeverClosesIsGivenUp) {
    if (InChild()) {
        Child child;
        Collector collector;
        Portal().AddClipboardDelegate(&collector);
        StartClipboardSession();
        SetContent(child, "partial", false);
        // The wait takes place inside EmitOwnerChanged, so the time around that call is the time
        // until the reader gave up.
        const auto start = std::chrono::steady_clock::now();
        EmitOwnerChanged(child, R"({"session_is_owner": false, "mime_types": ["UTF8_STRING"]})");
        const auto waited = std::chrono::steady_clock::now() - start;
        // The limit reported is 10 seconds. The lower bound leaves a second of slack, the upper
        // one room for a slow machine. The part that did arrive must not be delivered as if it
        // were whole.
        EXPECT_GE(waited, std::chrono::seconds(9));
        EXPECT_LT(waited, std::chrono::seconds(40));
        EXPECT_TRUE(collector.received.empty());
        Portal().RemoveClipboardDelegate(&collector);
        return;
    }
    const portaltest::Outcome o = RunScenario("{}");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "Failed to read mime type content: no data for 10 seconds\n"), 1) << o.output;
}

TEST(PortalClipboard, ContentAboveTheLimitIsDiscarded) {
    if (InChild()) {
        Child child;
        Collector collector;
        Portal().AddClipboardDelegate(&collector);
        StartClipboardSession();
        // One byte above 256 MiB, 268435457 in all. The cast is needed because the format t takes
        // a 64-bit value from the variable arguments.
        child.Send("SetLargeContent", g_variant_new("(t)", static_cast<guint64>((256u << 20) + 1)));
        EmitOwnerChanged(child, R"({"session_is_owner": false, "mime_types": ["image/png"]})");
        EXPECT_TRUE(collector.received.empty());
        Portal().RemoveClipboardDelegate(&collector);
        return;
    }
    const portaltest::Outcome o = RunScenario("{}");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "Failed to read mime type content: content larger than 256 MiB\n"), 1)
        << o.output;
}

TEST(PortalClipboard, FailuresAreReportedAndNothingMoves) {
    if (InChild()) {
        Child child;
        Collector collector;
        Portal().AddClipboardDelegate(&collector);
        StartClipboardSession();
        SetContent(child, "x", true);
        // The scenario answers this read with an error, so the change of owner ends without a
        // delivery.
        EmitOwnerChanged(child, R"({"session_is_owner": false, "mime_types": ["UTF8_STRING"]})");
        EXPECT_TRUE(collector.received.empty());

        // More than a pipe holds, so the write meets the closed reader.
        ASSERT_TRUE(Portal().SetSelection("UTF8_STRING", std::vector<unsigned char>(1 << 20, 'a')));
        child.Send("EmitTransfer", g_variant_new("(su)", "UTF8_STRING", 9u));
        ASSERT_TRUE(Child::Pump([&] { return !child.CallsOf("SelectionWriteDone").empty(); }));
        // The third argument tells the portal whether the write succeeded. Even a failed write has
        // to be reported as done.
        EXPECT_FALSE(child.CallsOf("SelectionWriteDone")[0]["args"][2].asBool());
        Portal().RemoveClipboardDelegate(&collector);
        return;
    }
    const portaltest::Outcome o =
        RunScenario(R"({"steps": {"SelectionRead": {"error": "gone"}, "SelectionWrite": {"close": true}}})");
    // A status of 0 also shows that writing to the closed pipe came back as an error and did not
    // end the child with SIGPIPE.
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(
        Count(o.output, "Failed to read selection: GDBus.Error:org.freedesktop.DBus.Error.Failed: gone\n"), 1)
        << o.output;
    EXPECT_EQ(Count(o.output, "Failed to write mime type content: Broken pipe\n"), 1) << o.output;
}

// One transfer: keptType and kept go into SetSelection, requested is the type asked for, written
// is what must come out of the pipe. An empty written has two meanings that success tells apart:
// kept content that is itself empty, or nothing to give for that type.
struct Transfer {
    std::string keptType;
    std::string kept;
    std::string requested;
    std::string written;
    bool success;
};

// A kept URI list gets the line copy in front for the GNOME form; the Nautilus form adds its own
// name as first line and a line end after the last URI. Text and bitmaps pass through byte for
// byte.
const Transfer kTransfers[] = {
    {"text/uri-list", "file:///a\nfile:///b", "UTF8_STRING", "file:///a\nfile:///b", true},
    {"text/uri-list", "file:///a\nfile:///b", "text/uri-list", "file:///a\nfile:///b", true},
    {"text/uri-list", "file:///a\nfile:///b", "x-special/gnome-copied-files", "copy\nfile:///a\nfile:///b",
     true},
    {"text/uri-list", "file:///a\nfile:///b", "x-special/nautilus-clipboard",
     "x-special/nautilus-clipboard\ncopy\nfile:///a\nfile:///b\n", true},
    {"text/uri-list", "file:///a\nfile:///b", "image/png", "", false},  // nothing of that type
    // A kept file list in the GNOME form gives its URIs alone.
    {"x-special/gnome-copied-files", "copy\nfile:///c", "text/uri-list", "file:///c", true},
    {"UTF8_STRING", "h\xc3\xa9llo", "text/plain;charset=utf-8", "h\xc3\xa9llo", true},
    {"UTF8_STRING", "", "UTF8_STRING", "", true},
    {"image/bmp", "BM..", "image/bmp", "BM..", true},
    {"image/bmp", "BM..", "image/png", "", false},
};

TEST(PortalClipboard, TransferWritesTheKeptContentInTheAskedForm) {
    if (InChild()) {
        Child child;
        StartClipboardSession();
        const std::set<int> descriptors = OpenDescriptors();
        // Counted up for each transfer, so that a record of an earlier one cannot be taken for the
        // current one.
        uint32_t serial = 100;
        for (const Transfer& t : kTransfers) {
            SCOPED_TRACE(t.keptType + " as " + t.requested);
            ASSERT_TRUE(Portal().SetSelection(t.keptType, Bytes(t.kept)));
            ++serial;
            child.Send("EmitTransfer", g_variant_new("(su)", t.requested.c_str(), serial));
            // Finds the record of this transfer, or a null value while there is none. The two
            // kinds keep the serial in different places: written has it as a field of its own,
            // SelectionWriteDone as its second argument. The first letter of the name tells them
            // apart.
            const auto done = [&](const char* method) {
                for (const Json::Value& c : child.CallsOf(method))
                    if ((method[0] == 'w' ? c["serial"] : c["args"][1]).asUInt() == serial)
                        return c;
                return Json::Value();
            };
            // Waits for both records, so the checks do not depend on which of them comes first.
            ASSERT_TRUE(Child::Pump(
                [&] { return !done("written").isNull() && !done("SelectionWriteDone").isNull(); }));
            EXPECT_EQ(Decode(done("written")["data"].asString()), t.written);
            EXPECT_EQ(done("SelectionWriteDone")["args"][2].asBool(), t.success);
        }
        // After all transfers no descriptor may be left over, neither from successful nor from
        // refused ones.
        EXPECT_TRUE(Child::Pump([&] { return OpenedSince(descriptors).empty(); }));
        return;
    }
    const portaltest::Outcome o = RunScenario("{}");
    EXPECT_EQ(o.status, 0) << o.output;
}

}  // namespace

TEST(PortalClipboard, ClipboardManagerGoesThroughThePortalFirst) {
    if (!InChild()) {
        const portaltest::Outcome o = RunScenario("{}");
        EXPECT_EQ(o.status, 0) << o.output;
        std::vector<std::string> offered;
        // Just the first type of each offer is compared, the one that was kept: text from
        // copyText, then a file list from copyFiles.
        for (const Json::Value& c : o.calls)
            if (c["method"].asString() == "SetSelection")
                offered.push_back(c["args"][1]["mime_types"][0].asString());
        EXPECT_EQ(offered, (std::vector<std::string>{"UTF8_STRING", "text/uri-list"}));
        return;
    }
    Child child;
    unsetenv("DISPLAY");  // the portal is the only way here
    // Declared outside the block because onText writes to it by reference, so it has to outlive
    // the manager.
    std::vector<std::string> texts;
    {
        TQ::Clipboard_Lite::Clipboard_Manager manager;
        manager.onText = [&](const std::string& text) { texts.push_back(text); };
        manager.run();  // joins the portal session's clipboard
        Child::Settle();
        manager.copyText("one\r\ntwo");
        manager.copyFiles({std::make_shared<TQ::Clipboard_Lite::File>("/home/u", "docs/a.txt", false)});
        Child::Settle();
        // Another program's copy arrives with its line ends as they are.
        SetContent(child, "a\r\nb", true);
        EmitOwnerChanged(child, R"({"session_is_owner": false, "mime_types": ["text/plain"]})");
        // Waits for the callback itself, as the text need not have reached onText by the time the
        // signal has settled.
        ASSERT_TRUE(Child::Pump([&] { return !texts.empty(); }));
    }
    // Exactly one entry: the manager's own text and files were not reported back to it, and the
    // foreign text kept its \r\n.
    EXPECT_EQ(texts, std::vector<std::string>{"a\r\nb"});
}
