// The console program: logging, crash reports and signals, the application object with its
// plugin path and translations, the one window and the event loop.

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include <exception>

#include "common/Core/Logging.h"
#include "common/Core/OwnedThreads.h"
#include "common/Core/Utils.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Directories.h"
#include "common/Settings/Settings.h"
#include "gui/MainWindow.h"
#include "gui/Signals.h"
#include "gui/Translators.h"
#include "hubmodule/Connections.h"
#include "locale/Locale.h"
#include "res/Resources.h"

namespace {

// The product's web domain, the organisation domain of the application.
const char kOrganizationDomain[] = "kestrune.com";

// "plugins" two levels above the executable's folder, when there is one.
void AddPluginDirectory() {
    QDir dir = QFileInfo(QCoreApplication::applicationDirPath()).dir();
    if (dir.cdUp() && dir.cd("plugins"))
        QCoreApplication::addLibraryPath(dir.absolutePath());
}

}  // namespace

int main(int argc, char** argv) {
    namespace Logging = orvandel::Core::Logging;
    const int level = orvandel::Settings::Global::GetInt("gui_log_level", 4, false);
    // Lives to the end of the process: threads may log while the process exits.
    Logging::RotatingFileWriter* file = Logging::CreateRotatingFileWriter(
        orvandel::Platform::GetLogDirectory(orvandel::Platform::IsRoot()), "gui", ".log", 1048576, 5);
    Logging::SetLevel(level, 0);
    Logging::AddWriter(file, 0);
    Logging::AddWriter(Logging::GetStderrWriter(), 0);
    orvandel::Core::SetThreadName("main");
    std::set_terminate(terminate_handler);
    InstallSignalHandlers(file->CurrentPath());

    int code;
    {
        QApplication app(argc, argv);
        ks::InitImageResources();
        ks::InitLocaleResources();
        AddPluginDirectory();
        LoadTranslators();
        QCoreApplication::setOrganizationName("Kestrune");
        QCoreApplication::setOrganizationDomain(kOrganizationDomain);
        QCoreApplication::setApplicationName("Kestrune");

        // SIGINT, SIGTERM, SIGHUP: the window closes in order, without asking.
        WatchTerminationSignals(&app, [](int) { MainWindow::CloseWithoutAsking(); });

        MainWindow::EnableUrlIntake();
        MainWindow::instance()->show();
        code = app.exec();
        // The window's close ended the channel manager and the sharing server after the hub
        // link; nothing is left of them here unless the window never closed in order. Either
        // way the viewing sessions end before the window (whose children their views are) and
        // while the application object still exists, as their views need.
        EndChannelsAndSharing();
        // The window goes before the application object: a widget outliving it crashes.
        MainWindow::DestroyInstance();
    }
    // Threads whose owner ended on them end before the statics go.
    orvandel::Core::OwnedThreads::JoinHandedOver();
    return code;
}
