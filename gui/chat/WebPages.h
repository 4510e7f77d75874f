#pragma once

// Pages of the product's web sites that the console opens in the desktop's browser.
namespace orvandel {
namespace gui {
namespace chat {

// The operator's account page.
constexpr char kAccountPage[] = "https://www.kestrune.com/account";
// Sign-up on the account page, from the quick-connect page while a link is shared and after a
// session ended.
constexpr char kSignUpQuickStart[] =
    "https://www.kestrune.com/account/?screen_hint=signUp&utm_source=kestrune&utm_medium=software"
    "&utm_campaign=quick_start";
constexpr char kSignUpQuickFinished[] =
    "https://www.kestrune.com/account/?screen_hint=signUp&utm_source=kestrune&utm_medium=software"
    "&utm_campaign=quick_finished";
// The help site's getting-started page, from the quick-connect page.
constexpr char kGettingStartedPage[] =
    "https://help.kestrune.com/getting-started/"
    "?utm_source=kestrune&utm_medium=software&utm_campaign=quick_start";
// The web site's features page, from the quick-connect page's end pages.
constexpr char kFeaturesPage[] =
    "https://www.kestrune.com/features/?utm_source=kestrune&utm_medium=software&utm_campaign=quick_finished";
// The knowledge-base page on granting screen-recording and remote-control permissions.
constexpr char kPermissionsHelpPage[] = "https://help.kestrune.com/grant-macos-permissions/";

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
