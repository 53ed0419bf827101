#include "SoundSelection.h"

#include "ClickPlayer.h"
#include "Errors.h"
#include "Settings.h"

#include <QCheckBox>
#include <QCompleter>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

namespace sound {

namespace {

void prepareDialog(QFileDialog& dlg, const std::string& current)
{
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setDefaultSuffix(QStringLiteral("wav"));
    dlg.setNameFilters({QStringLiteral("*.wav"), QStringLiteral("*")});
    if (!current.empty())
        dlg.setDirectory(QFileInfo(DisplayPath(current)).absolutePath());
}

// The name field's completion list is hooked to the field only while the
// dialog is shown: its folder may finish loading after a typed name was
// taken, and the list would then open over the closed dialog and keep the
// keyboard from the window.
class CompletionWhileShown {
public:
    explicit CompletionWhileShown(QFileDialog& dlg)
        : edit_(dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))), completer_(dlg.findChild<QCompleter*>())
    {
        if (edit_ && completer_)
            edit_->setCompleter(completer_);
    }
    ~CompletionWhileShown()
    {
        if (edit_ && completer_)
            edit_->setCompleter(nullptr); // also closes the list
    }
    CompletionWhileShown(const CompletionWhileShown&) = delete;
    CompletionWhileShown& operator=(const CompletionWhileShown&) = delete;

private:
    QLineEdit* edit_;
    QCompleter* completer_;
};

// Back to the sound that was playing before the command; a failure here is
// reported with the one that brought us here.
void reopen(platform::TMediaPlayer& player, const std::string& previous, QString& report)
{
    player.FileName = previous;
    try {
        player.Open();
    } catch (const platform::EMCIDeviceError& e) {
        report += QStringLiteral("\r\n") + QString::fromUtf8(e.what());
    }
}

} // namespace

void ChooseClickSound(QFileDialog& OpenDialog, QCheckBox& HPCheckBox, platform::TMediaPlayer& MediaPlayer1)
{
    prepareDialog(OpenDialog, MediaPlayer1.FileName);
    const bool wasChecked = HPCheckBox.isChecked();
    HPCheckBox.setChecked(false);
    const bool accepted = [&] {
        const CompletionWhileShown completion(OpenDialog);
        return OpenDialog.exec() == QDialog::Accepted;
    }();
    // The keyboard goes back to the window the dialog was opened from; without
    // a window manager nobody else would give it back.
    if (QWidget* owner = OpenDialog.parentWidget())
        owner->window()->activateWindow();
    if (!accepted || OpenDialog.selectedFiles().isEmpty()) {
        HPCheckBox.setChecked(wasChecked);
        return;
    }
    const std::string chosen = QFile::encodeName(OpenDialog.selectedFiles().constFirst()).toStdString();
    const std::string previous = MediaPlayer1.FileName;

    // A line break in the name would add lines to the settings file.
    if (chosen.find_first_of("\r\n") != std::string::npos) {
        HPCheckBox.setChecked(wasChecked);
        throw platform::Exception(
            QStringLiteral("Ce nom de fichier contient un saut de ligne et ne peut pas être enregistré :\n%1")
                .arg(DisplayPath(chosen))
                .toStdString());
    }

    MediaPlayer1.DeviceType = platform::TMPDeviceTypes::dtAutoSelect;
    MediaPlayer1.FileName = chosen;
    MediaPlayer1.Wait = true;
    MediaPlayer1.Notify = true;
    MediaPlayer1.Stop();
    try {
        MediaPlayer1.Open();
    } catch (const platform::EMCIDeviceError& e) {
        // Said once, and the previous click goes on as before the command.
        QString report = QStringLiteral("ErrorCode: %1\r\n").arg(MediaPlayer1.Error()) + QString::fromUtf8(e.what());
        reopen(MediaPlayer1, previous, report);
        if (MediaPlayer1.IsOpen())
            HPCheckBox.setChecked(wasChecked);
        throw platform::Exception(report.toStdString());
    }
    // Saved only once it is known to open, so a bad pick cannot stop the
    // next start.
    try {
        WriteSoundPath(MediaPlayer1.FileName);
    } catch (const platform::Exception& e) {
        QString report = QString::fromUtf8(e.what());
        reopen(MediaPlayer1, previous, report);
        throw platform::Exception(report.toStdString());
    }
    MediaPlayer1.Play();
    HPCheckBox.setChecked(wasChecked);
}

} // namespace sound
