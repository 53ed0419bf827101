/*
 * Shows modal message boxes for errors and notices; each report ends in MessageDlg, which blocks
 * in exec until the box is closed.
 */
#include "ErrorReport.h"

#include <QApplication>
#include <QMessageBox>

namespace platform {

namespace {
bool reportOpen = false;

QMessageBox::Icon iconFor(MsgDlgType type)
{
    switch (type) {
    case MsgDlgType::Warning:
        return QMessageBox::Warning;
    case MsgDlgType::Information:
        return QMessageBox::Information;
    case MsgDlgType::Error:
        break;
    }
    // Error, and a value outside the enumeration, end here.
    return QMessageBox::Critical;
}

QString titleFor(MsgDlgType type)
{
    switch (type) {
    case MsgDlgType::Warning:
        return QStringLiteral("Avertissement");
    case MsgDlgType::Information:
        return QStringLiteral("Information");
    case MsgDlgType::Error:
        break;
    }
    return QStringLiteral("Erreur");
}
} // namespace

void MessageDlg(const QString& text, MsgDlgType type)
{
    QMessageBox box(iconFor(type), titleFor(type), text, QMessageBox::NoButton, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageDlg"));
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

void ShowErrorReport(const QString& text)
{
    if (reportOpen)
        return;
    reportOpen = true;
    // Clears the flag on every way out, an exception included; left set, it would silence later
    // reports.
    struct Reset {
        ~Reset() { reportOpen = false; }
    } reset;
    MessageDlg(text, MsgDlgType::Error);
}

int LastChanceReport(const QString& text)
{
    // Not held back by reportOpen, so the text appears even while another report is open.
    MessageDlg(text, MsgDlgType::Error);
    return 1;
}

} // namespace platform
