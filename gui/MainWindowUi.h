/*
 * Creates the main window's menus and the empty page stack, to which the window then adds its own
 * pages. setupUi must run before any member is used, as the pointers are null until then; the
 * objects belong to the window through Qt's parent chain, so this class deletes nothing.
 */
#pragma once

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStackedWidget>

// The main window's form: File > Exit, Help > About and the central stack of pages.
class Ui_MainWindow {
public:
    QAction* actionFileExit = nullptr;
    QAction* actionHelpAbout = nullptr;
    QStackedWidget* rootWidget = nullptr;
    QMenuBar* menuBar = nullptr;
    QMenu* menuFile = nullptr;
    QMenu* menuHelp = nullptr;

    void setupUi(QMainWindow* window) {
        // A name the window already has is kept.
        if (window->objectName().isEmpty())
            window->setObjectName(QString::fromUtf8("MainWindow"));
        window->resize(520, 640);
        actionFileExit = new QAction(window);
        actionFileExit->setObjectName(QString::fromUtf8("actionFileExit"));
        actionHelpAbout = new QAction(window);
        actionHelpAbout->setObjectName(QString::fromUtf8("actionHelpAbout"));
        rootWidget = new QStackedWidget(window);
        rootWidget->setObjectName(QString::fromUtf8("rootWidget"));
        window->setCentralWidget(rootWidget);
        menuBar = new QMenuBar(window);
        menuBar->setObjectName(QString::fromUtf8("menuBar"));
        menuBar->setGeometry(QRect(0, 0, 480, 22));
        menuFile = new QMenu(menuBar);
        menuFile->setObjectName(QString::fromUtf8("menuFile"));
        menuHelp = new QMenu(menuBar);
        menuHelp->setObjectName(QString::fromUtf8("menuHelp"));
        window->setMenuBar(menuBar);
        // A QMenu shows up in the bar through its menuAction; being the bar's child alone would
        // not list it.
        menuBar->addAction(menuFile->menuAction());
        menuBar->addAction(menuHelp->menuAction());
        menuFile->addAction(actionFileExit);
        menuHelp->addAction(actionHelpAbout);
        // Needs the actions and menus created above, since it sets their texts.
        retranslateUi(window);
        // Connects slots named on_<object>_<signal>, finding the objects by the names set above.
        QMetaObject::connectSlotsByName(window);
    }

    // Kept apart from setupUi so that the texts can be set again after a change of language. That
    // would also set the window title again, which Build replaces with its own.
    void retranslateUi(QMainWindow* window) {
        window->setWindowTitle(QCoreApplication::translate("MainWindow", "Welcome to Kestrune"));
        actionFileExit->setText(QCoreApplication::translate("MainWindow", "Exit"));
        actionHelpAbout->setText(QCoreApplication::translate("MainWindow", "About"));
        menuFile->setTitle(QCoreApplication::translate("MainWindow", "File"));
        menuHelp->setTitle(QCoreApplication::translate("MainWindow", "Help"));
    }
};
