#pragma once

// Pages of the product's web sites that the console opens in the desktop's browser.
namespace orvandel {
namespace gui {
namespace chat {

// The operator's account page.
constexpr char kAccountPage[] = "https://www.kestrune.com/account";
// The knowledge-base page on granting screen-recording and remote-control permissions.
constexpr char kPermissionsHelpPage[] = "https://help.kestrune.com/grant-macos-permissions/";

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
