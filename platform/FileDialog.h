#pragma once
// The open dialog, made in steps. Made at once, the first file dialog of a
// run holds the thread for 30-40 ms, most of it loading what any first
// dialog loads (the icon theme, standard icons, the item views' classes);
// loaded first, a step at a time, none of the steps takes half of that.
class QFileDialog;
class QStyle;
class QTranslator;
class QWidget;

namespace platform {

// The platform's own texts (the file dialog's buttons and labels) in French,
// as the program's are: Qt's translations, installed in the application.
// Null where they are not installed (the dialog then speaks English).
QTranslator* LoadPlatformTexts();

// A style for the application, made like the one it has, that keeps the
// standard icons it makes.
QStyle* MakeIconKeepingStyle();

class FileDialogMaker {
public:
    // Takes the next step; returns the dialog once the last one made it.
    QFileDialog* Step(QWidget* parent);

private:
    int step_ = 0;
};

} // namespace platform
