// The quick-connect page on its own, with a stand-in window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>

#include <string>
#include <vector>

#include "gui/QuickSessionWidget.h"
#include "gui/WindowCalls.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/WebPages.h"
#include "tests/gui/GuiTestEnv.h"

namespace {

using orvandel::gui::chat::CElidedLabel;

// Plays the page's host. Tests set the public fields as input, the page reads them through
// Calls(), and the counters and urls record what the page asked for.
class Window : public CQuickSessionWidget::Host {
public:
    // The lambdas read the fields when called, so a test can change link between two SetLink()
    // calls and the page sees the new value. They capture this, so a copy of a Window would still
    // report the fields of the original.
    Window() {
        calls_.link = [this] { return link; };
        calls_.token = [this] { return token; };
        calls_.client_id = [this] { return client_id; };
        calls_.refresh_token = [this] { ++refreshes; };
    }
    void NewQuickLink() override { ++new_links; }
    // Goes through the same call that Calls() exposes, so refreshes counts a reload by either
    // route.
    void RefreshLink() override { calls_.refresh_token(); }
    void ReprocessUrl(const std::string& url) override { urls.push_back(url); }
    const WindowCalls& Calls() const override { return calls_; }

    std::string link, token;
    int64_t client_id = 0;
    int refreshes = 0;
    int new_links = 0;
    std::vector<std::string> urls;

private:
    WindowCalls calls_;
};

class QuickSessionTest : public ::testing::Test {
protected:
    // Finds the label by its dynamic type, not by object name, and returns the first match. The
    // tests dereference the result unchecked, so a page without such a label crashes them instead
    // of failing an expectation.
    CElidedLabel* LinkLabel() {
        for (QLabel* label : page.findChildren<QLabel*>())
            if (auto* elided = dynamic_cast<CElidedLabel*>(label))
                return elided;
        return nullptr;
    }
    QPushButton* Button(const char* name) { return page.findChild<QPushButton*>(name); }

    Window window;
    // The page holds a pointer to window, so window must be declared first: it is then built
    // before the page and destroyed after it.
    CQuickSessionWidget page{&window};
    kstest::BrowserStandIn browser;
};

TEST_F(QuickSessionTest, ShortensTheLinkForDisplay) {
    // The scheme goes, whatever its case, and the text after the first '=' replaces the path:
    // "/path/x?k=v=w" becomes "/v=w". Without an '=' the path stays whole.
    const struct {
        std::string link;
        const char* shown;
    } cases[] = {
        {"https://join.example.test/c?code=AB12CD34", "join.example.test/AB12CD34"},
        {"HTTPS://join.example.test/c?code=AB12CD34", "join.example.test/AB12CD34"},
        {"https://join.example.test:8443/path/x?k=v=w", "join.example.test:8443/v=w"},
        {"https://join.example.test/plain/path", "join.example.test/plain/path"},
        {"https://join.example.test", "join.example.test"},
        {"join.example.test/c?code=Z", "join.example.test/Z"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CQuickSessionWidget::DisplayText(c.link).toStdString(), c.shown) << c.link;
}

TEST_F(QuickSessionTest, SessionUrlCarriesServerTokenClientAndRequest) {
    const struct {
        std::string link, token;
        int64_t client;
        std::string server, request;
    } cases[] = {
        {"https://join.example.test/c?code=AB12CD34EF", "0123456789abcdef", 77, "join.example.test",
         "0123456789-AB12CD34EF"},
        {"https://join.example.test:8443/c?code=AB12CD34EF", "tok", 5, "join.example.test:8443",
         "tok-AB12CD34EF"},
        {"https://a.test/x", "0123456789abcdef", 1, "a.test", "0123456789-//a.test/x"},
        {"a.test/q", "t", 2, "a.test", "t-a.test/q"},  // shorter than ten bytes: all of it
        {"https://j.test/c?code=A&B#C%D=", "t&k#1%2=", 3, "j.test", "t&k#1%2=-e=A&B#C%D="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string url = CQuickSessionWidget::SessionUrl(c.link, c.token, c.client);
        // Every '&' separates a key; the values read back as they were.
        const QUrlQuery query(QString::fromStdString(url));
        // The last case has '&' in both token and link; left unescaped, it would split a value and
        // raise this count above five.
        EXPECT_EQ(query.queryItems().size(), 5);
        // The default decoding of queryItemValue can leave some characters percent-encoded, such
        // as '%' itself, so the values that may hold them are read fully decoded.
        EXPECT_EQ(query.queryItemValue("server", QUrl::FullyDecoded).toStdString(), c.server);
        EXPECT_EQ(query.queryItemValue("token", QUrl::FullyDecoded).toStdString(), c.token);
        EXPECT_EQ(query.queryItemValue("client_id").toLongLong(), c.client);
        EXPECT_EQ(query.queryItemValue("request_id", QUrl::FullyDecoded).toStdString(), c.request);
        EXPECT_EQ(query.queryItemValue("quick"), "1");
        EXPECT_EQ(url.find('#'), std::string::npos);
    }
}

TEST_F(QuickSessionTest, NewLinkIsShownAndHandedToTheWindow) {
    EXPECT_EQ(LinkLabel()->text(), qtTrId("IDS_QCW_LOADING"));
    // The share page is at index 0, and the two end pages are at 1 and 2.
    EXPECT_EQ(page.count(), 3);

    window.link = "https://join.example.test/c?code=AB12CD34EF";
    window.token = "0123456789abcdef";
    window.client_id = 77;
    page.SetLink();
    EXPECT_EQ(LinkLabel()->text(), "join.example.test/AB12CD34EF");
    // The label shows only the short form, so the full link travels in this property.
    EXPECT_EQ(LinkLabel()->property("client-link").toString().toStdString(), window.link);
    ASSERT_EQ(window.urls.size(), 1u);
    EXPECT_EQ(window.urls[0], CQuickSessionWidget::SessionUrl(window.link, window.token, 77));

    // An empty link is shown but starts no session.
    window.link.clear();
    page.SetLink();
    EXPECT_EQ(LinkLabel()->text(), "");
    EXPECT_EQ(window.urls.size(), 1u);
}

TEST_F(QuickSessionTest, ReloadKeepsTheOldLinkForCopyingUntilTheNewOneComes) {
    window.link = "https://join.example.test/c?code=OLDLINK000";
    page.SetLink();
    // click() runs the connected slots before it returns, so the results can be checked without
    // processing events. The window's link is still the old one here.
    Button("ReloadButton")->click();
    EXPECT_EQ(window.refreshes, 1);
    EXPECT_EQ(LinkLabel()->text(), qtTrId("IDS_QCW_LOADING"));
    Button("CopyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), window.link);

    window.link = "https://join.example.test/c?code=NEWLINK111";
    page.SetLink();
    Button("CopyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), window.link);
}

TEST_F(QuickSessionTest, CopyWithoutLinkTakesTheShownTextOrNothing) {
    // A known text makes a copy that writes nothing distinguishable from one that writes an empty
    // string.
    QApplication::clipboard()->setText("before");
    Button("CopyButton")->click();  // the loading text is what shows
    EXPECT_EQ(QApplication::clipboard()->text(), qtTrId("IDS_QCW_LOADING"));

    window.link.clear();
    page.SetLink();
    QApplication::clipboard()->setText("before");
    Button("CopyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    // The first copy's restore still runs.
    EXPECT_TRUE(
        kstest::ProcessEventsUntil([&] { return Button("CopyButton")->text() == qtTrId("IDS_QCW_COPY"); }));
}

TEST_F(QuickSessionTest, SecondCopyRestartsTheCopiedText) {
    window.link = "https://join.example.test/c?code=AB12CD34EF";
    page.SetLink();
    QPushButton* copy = Button("CopyButton");
    QElapsedTimer clock;
    // Started before the first click, so the time it shows is never less than the time since that
    // copy.
    clock.start();
    copy->click();
    EXPECT_EQ(copy->text(), qtTrId("IDS_QCW_COPIED"));
    // The wait must end before the first copy's restore is due, or there would be no running timer
    // left for the second click to restart.
    kstest::ProcessEventsUntil([&] { return clock.elapsed() >= 2000; });
    const qint64 second = clock.elapsed();
    // Under load the first timer may already have run; the test needs the second copy in time.
    if (copy->text() != qtTrId("IDS_QCW_COPIED"))
        GTEST_SKIP() << "the machine was too slow to copy twice within 2.5 s";
    copy->click();
    // Waiting for the restore must succeed before the elapsed time means anything, hence the
    // assertion that ends the test.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return copy->text() == qtTrId("IDS_QCW_COPY"); }, 10000));
    // The first copy's restore was due some 500 ms after the second copy; the second's comes
    // about 2.5 s after it (a coarse timer may fire up to 5 % early, and the clocks round).
    EXPECT_GE(clock.elapsed() - second, 2000);
}

TEST_F(QuickSessionTest, EndPagesOfferAnAccountOrANewLink) {
    const auto pages = page.findChildren<QLabel*>("EndHeader");
    ASSERT_EQ(pages.size(), 2);
    EXPECT_EQ(page.widget(1)->findChild<QLabel*>("EndHeader")->text(),
              qtTrId("IDS_QCW_COMPLETE_HEADER") + " " + qtTrId("IDS_QCW_COMPLETE_HEADER_GRAY"));
    EXPECT_EQ(page.widget(2)->findChild<QLabel*>("EndHeader")->text(),
              qtTrId("IDS_QCW_COMPLETE_HEADER_DENIED"));

    // Both end pages use the same button names, so each lookup starts from its own page; a search
    // from the whole widget would find the same first button twice.
    for (int i : {1, 2}) {
        page.widget(i)->findChild<QPushButton*>("RegisterButton")->click();
        page.widget(i)->findChild<QPushButton*>("ContinueButton")->click();
    }
    ASSERT_EQ(browser.opened.size(), 2);
    for (const QUrl& url : browser.opened) {
        EXPECT_EQ(url.toString().toStdString(), orvandel::gui::chat::kSignUpQuickFinished);
        EXPECT_EQ(QUrlQuery(url).queryItemValue("screen_hint"), "signUp");
        EXPECT_EQ(QUrlQuery(url).queryItemValue("utm_campaign"), "quick_finished");
    }
    EXPECT_EQ(window.new_links, 2);
    // SetLink() was never called in this test, so the loading text was there from the start and
    // must still be there after both clicks.
    EXPECT_EQ(LinkLabel()->text(), qtTrId("IDS_QCW_LOADING"));

    // The share page's links point at the sign-up with its own campaign and the help site.
    const QString reg = page.findChild<QLabel*>("RegisterLink")->text();
    // The address sits inside the label's rich text, where '&' may be written as "&amp;", so
    // either spelling passes.
    EXPECT_TRUE(reg.contains(QString::fromLatin1(orvandel::gui::chat::kSignUpQuickStart).toHtmlEscaped()) ||
                reg.contains(QString::fromLatin1(orvandel::gui::chat::kSignUpQuickStart)));
    EXPECT_TRUE(page.findChild<QLabel*>("HelpLink")->text().contains("/getting-started/"));
    // With this set, QLabel opens the link itself instead of emitting linkActivated, so no slot is
    // needed.
    EXPECT_TRUE(page.findChild<QLabel*>("HelpLink")->openExternalLinks());
}

}  // namespace
