/*
 * Sets up Qt, builds the window and runs its event loop, turning an escaped std::exception into a
 * reported exit code.
 */
#include "Main.h"
#include "ErrorReport.h"
#include "FileDialog.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Metronome"));
    platform::LoadPlatformTexts();
    QApplication::setStyle(platform::MakeIconKeepingStyle());
    try {
        // Scoped inside the try, so the window is destroyed before the QApplication its widgets
        // need.
        TMainForm MainForm;
        if (MainForm.StartupEnded())
            return 0;
        MainForm.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        return platform::LastChanceReport(QString::fromUtf8(e.what()));
    }
}
