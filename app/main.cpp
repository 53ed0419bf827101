#include "Main.h"
#include "ErrorReport.h"
#include "FileDialog.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define METRONOME_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define METRONOME_LEAK_CHECK 1
#endif
#endif
#ifdef METRONOME_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {
int Run()
{
    try {
        TMainForm MainForm;
        if (MainForm.StartupEnded())
            return 0;
        MainForm.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        return platform::LastChanceReport(QString::fromUtf8(e.what()));
    }
}

// Called once the window and everything it owns (the stream among them) are
// gone. Qt's Wayland plugin (6.4 and on) can hang in its own teardown: its
// event thread may leave without cancelling a read that the main thread had
// prepared for it, and its frame thread then waits for that reader for ever
// while the display's destructor waits for the frame thread. So on Wayland
// the process ends here; the compositor drops the connection with it.
// Elsewhere the platform's teardown still has work to do (X11 hands the
// clipboard over).
int EndProgram(int code)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return code;
#ifdef METRONOME_LEAK_CHECK
    __lsan_do_leak_check(); // _Exit skips the one exit would make
#endif
    std::fflush(nullptr);
    std::_Exit(code);
}
} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Metronome"));
    platform::LoadPlatformTexts();
    QApplication::setStyle(platform::MakeIconKeepingStyle());
    return EndProgram(Run());
}
