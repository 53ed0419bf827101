#pragma once
#include <QString>
#include <exception>
#include <utility>

class QWidget;

namespace platform {

enum class MsgDlgType { Error, Warning, Information };

// A modal message box titled "Erreur" (for errors) with a single "OK" button.
void MessageDlg(const QString& text, MsgDlgType type = MsgDlgType::Error);

// The standard error report: shows the text in an error box and returns.
// While one such box is open, further reports are dropped: ticks keep running
// under a modal box and would otherwise stack one box per beat.
void ShowErrorReport(const QString& text);

// The last-chance report for an error that leaves start-up: an error box,
// then the caller ends the program with the returned exit code (1).
int LastChanceReport(const QString& text);

// Runs an event handler; an error that leaves it goes to the standard error
// report and the program goes on.
template <class F> void Guarded(F&& handler)
{
    try {
        std::forward<F>(handler)();
    } catch (const std::exception& e) {
        ShowErrorReport(QString::fromUtf8(e.what()));
    }
}

} // namespace platform
