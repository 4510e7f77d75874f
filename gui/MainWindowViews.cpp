// Remote views and connection results reported by the channel manager and the hub protocol.

#include "gui/MainWindow.h"

void MainWindow::SubscribeListeners() {}

void MainWindow::OnRemoteView(const std::string&, const std::string&, uint32_t, int32_t, int32_t, int32_t,
                              const std::string&, std::shared_ptr<RemoteView>, unsigned) {}

void MainWindow::OnConnectResult(const std::string&, const std::string&, const std::string&, const std::string&) {}
