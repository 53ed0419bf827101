#pragma once
#include "Chart.h"
#include "Controls.h"
#include "FileDialog.h"
#include "MeasureBars.h"
#include "MediaPlayer.h"
#include "WindowTimer.h"

#include <QMainWindow>

class QAction;
class QCheckBox;
class QFileDialog;
class QLabel;
class QMenu;
class QMenuBar;
class QSlider;

// The measure and the bar times, program-wide: start-up sets them, the clock
// and the spinner work on them.
extern core::MeasureBars Measure;

// The metronome's window. Creating it runs the start-up sequence; an error
// that leaves the constructor ends the program through the last-chance report.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Start-up found no sound file: the program ends without showing the window.
    bool StartupEnded() const { return startupEnded_; }

    // Event handlers.
    void TrackBar1Change();
    void UpDown1Click(platform::UDBtnType button);
    void BitBtn1Click();
    void Son1Click();
    void Timer1Timer();
    void FileExit();

    void AddOneBar();
    void ClearBars();
    void AjusterTimer(int tempo);
    void MakeSound();

    // Components, in the order of creation.
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QSlider* TrackBar1 = nullptr;
    platform::TChart* Chart1 = nullptr;
    platform::TUpDown* UpDown1 = nullptr;
    platform::TBitBtn* BitBtn1 = nullptr;
    platform::TMediaPlayer* MediaPlayer1 = nullptr;
    QCheckBox* HPCheckBox = nullptr;
    QMenuBar* MainMenu = nullptr;
    QMenu* FileMenu = nullptr;
    QAction* Son1 = nullptr;
    QAction* FileExitItem = nullptr;
    QFileDialog* OpenDialog = nullptr; // made on first use
    platform::WindowTimer* Timer1 = nullptr;

private:
    void CueNextClick();
    void MakeOpenDialog();
    void MakeOpenDialogStep();
    void QueueOpenDialogStep(std::chrono::milliseconds after);
    // Longer than a step of making the file dialog takes on a loaded machine.
    static constexpr std::chrono::milliseconds OpenDialogStepCost{60};
    static constexpr std::chrono::milliseconds OpenDialogStepGap{2};
    platform::FileDialogMaker openDialogMaker_;
    bool openDialogQueued_ = false; // its next step is on the way

    void CreateComponents();
    void BindEvents();

    bool startupEnded_ = false;
};
