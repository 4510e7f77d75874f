#pragma once

#include <QStackedWidget>

#include <string>

class QPushButton;
struct WindowCalls;

namespace orvandel {
namespace gui {
namespace chat {
class CElidedLabel;
}
}  // namespace gui
}  // namespace orvandel

// The central page of a quick-connect session: page 0 shares the one-time client link (copy,
// reload), pages 1 and 2 are shown after the session ended (by the operator, by the client) and
// offer an account or a new link. A new link also makes the session URL that waits for the
// client who opens it. GUI thread only.
class CQuickSessionWidget : public QStackedWidget {
public:
    // What the page asks of its window.
    class Host {
    public:
        virtual ~Host() = default;
        // Back to waiting for a client, with a fresh link.
        virtual void NewQuickLink() = 0;
        // Asks the backend for a fresh link, once the chat server has been told of the end of
        // the session before it.
        virtual void RefreshLink() = 0;
        // Processes a session URL after resetting the session of an earlier one.
        virtual void ReprocessUrl(const std::string& url) = 0;
        // The backend's link, token, client id and refresh.
        virtual const WindowCalls& Calls() const = 0;
    };

    enum Page { SharePage = 0, EndedPage = 1, EndedByClientPage = 2 };

    // How long "Copied to clipboard" stays after a copy.
    static constexpr int kCopiedMs = 2500;

    CQuickSessionWidget(Host* host, QWidget* parent = nullptr);
    ~CQuickSessionWidget() override;

    // Shows the backend's new link and hands the session URL for it to the window.
    void SetLink();
    // The session of the shown link has ended: the page says that a link is being made, and
    // nothing is copied until the next link is shown.
    void ForgetLink();

    // Button handlers.
    void Reload();
    void CopyLink();
    void OpenSignUp();
    void ContinueWithNewLink();

    // The link as shown: without "https://", and the part between the first '/' and the first
    // '=' after it left out.
    static QString DisplayText(const std::string& link);
    // The session URL that waits for the client who opens link.
    static std::string SessionUrl(const std::string& link, const std::string& token, int64_t client_id);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void CreateSharePage();
    void CreateEndPage(bool byOperator);

    Host* host_;
    orvandel::gui::chat::CElidedLabel* link_label_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    int copy_timer_ = 0;
    bool link_ended_ = false;  // no link to copy until the next one is shown
};
