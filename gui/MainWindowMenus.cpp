// The toolbar's menus and selectors and the viewer settings.

#include <QResizeEvent>
#include <QTimer>

#include "gui/MainWindow.h"

void MainWindow::BuildSettingsMenu() {}

void MainWindow::UpdateArrangement(bool) {
    if (!toolbar_)
        return;
    QTimer::singleShot(0, this, &MainWindow::FitToolbar);
}

void MainWindow::UpdateNodeSelector() {}

bool MainWindow::SwitchToSelectorItem(QObject*) {
    return false;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    UpdateArrangement(false);
}

void MainWindow::actionSetScalingOriginalSizeTriggered() {}
void MainWindow::actionSetScalingFitWidthTriggered() {}
void MainWindow::actionSetScalingFitHeightTriggered() {}
void MainWindow::actionSetScalingScaledSizeTriggered() {}
void MainWindow::actionSetFrameRateLowTriggered() {}
void MainWindow::actionSetFrameRateMediumTriggered() {}
void MainWindow::actionSetFrameRateHighTriggered() {}
void MainWindow::actionDisableUIEffectsTriggered() {}
