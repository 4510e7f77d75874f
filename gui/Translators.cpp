/*
 * Chooses the language of the program's texts by trying the system locale first and English
 * second. Each round may install Qt's own translation and then tries the program's, and the first
 * program translation that loads ends the search. The application object must exist already,
 * because it owns the translators.
 */
#include "gui/Translators.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QtDebug>

namespace {

// Qt's own texts are English: an English locale needs no translation of them.
bool IsEnglish(const QString& name) {
    return name == "en" || name.startsWith("en_");
}

}  // namespace

QString LoadTranslators() {
    const QString qt_dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    const QString app_dir = ":/locale";
    // For the locale de_DE the names are "de_de" and "en". QTranslator::load also tries shorter
    // names, cut at "_" or ".", so "ks2-native_de_de" can be served by a file for "de", yet the
    // name returned is still "de_de".
    for (const QString& name : {QLocale().name().toLower(), QString("en")}) {
        // The C and POSIX locales name no language: English follows.
        if (name == "c" || name == "posix")
            continue;
        if (!IsEnglish(name)) {
            auto* qt = new QTranslator(QCoreApplication::instance());
            const QString qt_file = "qt_" + name;
            if (qt->load(qt_file, qt_dir)) {
                QCoreApplication::installTranslator(qt);
            } else {
                qDebug().noquote() << "qtTranslator.load(" + qt_file + ", " + qt_dir + ") failed";
                // Without this the unused translator would stay a child of the application until
                // exit.
                delete qt;
            }
        }

        auto* app = new QTranslator(QCoreApplication::instance());
        const QString app_file = "ks2-native_" + name;
        if (app->load(app_file, app_dir)) {
            QCoreApplication::installTranslator(app);
            return name;
        }
        qDebug().noquote() << "appTranslator.load(" + app_file + ", " + app_dir + ") failed";
        delete app;
    }
    return QString();
}
