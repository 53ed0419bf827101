#include "Main.h"

#include "BeatClock.h"
#include "ClickPlayer.h"
#include "CoreWiring.h"
#include "ErrorReport.h"
#include "OuterBounds.h"
#include "SoundSelection.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QSlider>
#include <QTimer>

core::MeasureBars Measure;

namespace {
constexpr QRect FormBounds(229, 130, 483, 182);

template <class W> W* place(W* widget, const char* name, int left, int top, int width, int height)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QFont pixelFont(const QString& family, int px, bool bold = false)
{
    QFont f(family);
    f.setStyleHint(QFont::SansSerif); // the system's sans where the family is missing
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

void setTextColour(QWidget* w, const QColor& colour)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, colour);
    w->setPalette(pal);
}
} // namespace

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent)
{
    CreateComponents();
    BindEvents();
    Measure.SetBarTimeOrigin();
    if (const auto notFound = sound::PrepareClickSound(*MediaPlayer1)) {
        Timer1->SetEnabled(false); // no beat under the box
        platform::MessageDlg(*notFound, platform::MsgDlgType::Error);
        startupEnded_ = true;
        return;
    }
    Measure.SetMeasureStartState();
    UpDown1->SetPosition(Measure.BeatsPerMeasure);
    AjusterTimer(TrackBar1->value());
    Label1->setText(QString::number(Measure.BeatsPerMeasure));
}

TMainForm::~TMainForm() = default;

void TMainForm::CreateComponents()
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Metronome"));
    setFont(pixelFont(QStringLiteral("MS Sans Serif"), 11));
    new platform::OuterBounds(*this, FormBounds);

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    Label1 = place(new QLabel(QStringLiteral("4 temps"), client), "Label1", 432, 16, 37, 13);
    Label1->setFont(pixelFont(QStringLiteral("MS Sans Serif"), 11));
    setTextColour(Label1, Qt::blue);

    // Wider than designed: the system sans is wider than the design font.
    Label2 = place(new QLabel(QStringLiteral("100"), client), "Label2", 8, 8, 32, 16);
    Label2->setFont(pixelFont(QStringLiteral("MS Sans Serif"), 13, true));
    setTextColour(Label2, QColor(255, 0, 128));

    TrackBar1 = place(new QSlider(Qt::Horizontal, client), "TrackBar1", 40, 0, 353, 49);
    TrackBar1->setRange(core::MinTempo, core::MaxTempo);
    TrackBar1->setValue(100);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(1);
    TrackBar1->setPageStep(10);

    Chart1 = place(new platform::TChart(client), "Chart1", 16, 48, 393, 81);

    UpDown1 = place(new platform::TUpDown(client), "UpDown1", 408, 8, 17, 33);
    UpDown1->SetMin(core::MinBeatsPerMeasure);
    UpDown1->SetMax(core::MaxBeatsPerMeasure);
    UpDown1->SetPosition(2);

    BitBtn1 = place(new platform::TBitBtn(client), "BitBtn1", 416, 72, 49, 25);

    MediaPlayer1 = new platform::TMediaPlayer(this); // never shown
    MediaPlayer1->setObjectName(QStringLiteral("MediaPlayer1"));

    HPCheckBox = place(new QCheckBox(QStringLiteral("HP"), client), "HPCheckBox", 416, 112, 41, 17);
    HPCheckBox->setChecked(true);
    // The form's white font is the check box's; set on it alone, as Qt would
    // hand it to every control (and blank the spinner's arrows).
    setTextColour(HPCheckBox, Qt::white);

    MainMenu = menuBar();
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    FileMenu = MainMenu->addMenu(QStringLiteral("&File"));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    Son1 = FileMenu->addAction(QStringLiteral("&Sound"));
    Son1->setObjectName(QStringLiteral("Son1"));
    FileExitItem = FileMenu->addAction(QStringLiteral("&Quit"));
    FileExitItem->setObjectName(QStringLiteral("FileExitItem"));
    FileExitItem->setStatusTip(QStringLiteral("Quitter cette application"));
    FileExitItem->setToolTip(QStringLiteral("Quitter cette application"));

    Timer1 = new platform::WindowTimer(std::make_unique<BeatTimerSchedule>(), this); // running, 1000 ms
    Timer1->setObjectName(QStringLiteral("Timer1"));

    // What a screen reader announces; nothing visible changes.
    const auto describe = [](QWidget* w, const char* name, const char* description) {
        w->setAccessibleName(QString::fromUtf8(name));
        w->setAccessibleDescription(QString::fromUtf8(description));
    };
    describe(TrackBar1, "Tempo", "Beats per minute, 20 to 200");
    describe(Label2, "Tempo value", "The tempo in beats per minute");
    describe(UpDown1, "Beats per measure", "Arrows to set 2 to 16 beats per measure");
    describe(Label1, "Beats per measure value", "The number of beats in a measure");
    describe(BitBtn1, "Start or stop", "Starts or stops the beat and clears the bars");
    describe(HPCheckBox, "HP: click sound", "When checked, every beat plays the click");
    describe(Chart1, "Beats of the current measure", "One coloured bar per beat of the current measure");

    QWidget::setTabOrder(TrackBar1, Chart1);
    QWidget::setTabOrder(Chart1, UpDown1);
    QWidget::setTabOrder(UpDown1, BitBtn1);
    QWidget::setTabOrder(BitBtn1, HPCheckBox);
}

void TMainForm::BindEvents()
{
    using platform::Guarded;
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { Guarded([this] { TrackBar1Change(); }); });
    UpDown1->OnClick = [this](platform::UDBtnType b) { Guarded([this, b] { UpDown1Click(b); }); };
    connect(BitBtn1, &QPushButton::clicked, this, [this] { Guarded([this] { BitBtn1Click(); }); });
    connect(Son1, &QAction::triggered, this, [this] { Guarded([this] { Son1Click(); }); });
    connect(FileExitItem, &QAction::triggered, this, [this] { Guarded([this] { FileExit(); }); });
    Timer1->OnTimer = [this] { Timer1Timer(); };
    // No output at all, found once the window is up: an error that leaves
    // start-up, as it would have before it.
    connect(MediaPlayer1, &platform::TMediaPlayer::NoAudioDevice, this,
            [](const QString& text) { QApplication::exit(platform::LastChanceReport(text)); });
    connect(HPCheckBox, &QCheckBox::toggled, this, [this] { Guarded([this] { CueNextClick(); }); });
}

void TMainForm::TrackBar1Change()
{
    AjusterTimer(TrackBar1->value());
}

void TMainForm::UpDown1Click(platform::UDBtnType)
{
    Measure.BeatsPerMeasure = UpDown1->Position();
    Label1->setText(QString::number(Measure.BeatsPerMeasure));
}

void TMainForm::BitBtn1Click()
{
    Timer1->SetEnabled(!Timer1->Enabled());
    CueNextClick();
    ClearBars();
}

void TMainForm::Son1Click()
{
    if (!OpenDialog) {
        MakeOpenDialog(); // chosen once it is made, between ticks
        return;
    }
    sound::ChooseClickSound(*OpenDialog, *HPCheckBox, *MediaPlayer1);
}

void TMainForm::MakeOpenDialog()
{
    // Made on first use: it costs start-up time and memory (a file system
    // model and a thread) that most runs never need. It is made in short
    // steps, each an event of its own (the first apart from the command that
    // asked for it, the last apart from showing it) and none when a tick is
    // near, so that no beat waits for it; the pick goes on once it is made.
    if (openDialogQueued_)
        return; // a pick is already on its way
    openDialogQueued_ = true;
    QueueOpenDialogStep(std::chrono::milliseconds(0));
}

void TMainForm::QueueOpenDialogStep(std::chrono::milliseconds after)
{
    QTimer::singleShot(after, Qt::PreciseTimer, this, [this] { platform::Guarded([this] { MakeOpenDialogStep(); }); });
}

void TMainForm::MakeOpenDialogStep()
{
    using namespace std::chrono;
    const auto next = Timer1->NextDue();
    const auto room = next ? *next - platform::MonoClock::now() : nanoseconds::max();
    if (room <= OpenDialogStepCost) {
        QueueOpenDialogStep(ceil<milliseconds>(std::max(room, nanoseconds(0))) + OpenDialogStepGap);
        return;
    }
    // A pause after each step lets the window take its input and paint.
    OpenDialog = openDialogMaker_.Step(this);
    if (!OpenDialog) {
        QueueOpenDialogStep(OpenDialogStepGap);
        return;
    }
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    QTimer::singleShot(OpenDialogStepGap, Qt::PreciseTimer, this, [this] {
        openDialogQueued_ = false;
        platform::Guarded([this] { Son1Click(); });
    });
}

void TMainForm::Timer1Timer()
{
    AddOneBar();
    try {
        if (HPCheckBox->isChecked())
            MakeSound();
    } catch (...) {
        CueNextClick(); // the next beat is asked for also when this click raised
        throw;
    }
    CueNextClick();
}

void TMainForm::FileExit()
{
    close();
}

void TMainForm::AddOneBar()
{
    SeriesBars bars(Chart1->Series1());
    Measure.AddOneBar(bars);
}

void TMainForm::ClearBars()
{
    SeriesBars bars(Chart1->Series1());
    Measure.ClearBars(bars);
}

void TMainForm::AjusterTimer(int tempo)
{
    Label2->setText(QString::number(tempo));
    Timer1->SetInterval(core::PeriodForTempo(tempo));
    CueNextClick();
}

void TMainForm::CueNextClick()
{
    // The beats' clicks are asked for ahead, so that each sounds on its
    // beat's own time rather than the stream's latency after its tick.
    const auto next = Timer1->NextDue();
    if (HPCheckBox->isChecked() && MediaPlayer1->IsOpen() && next)
        MediaPlayer1->Cue(platform::TMediaPlayer::Beats{*next, std::chrono::milliseconds(Timer1->Interval())});
    else
        MediaPlayer1->Cue(std::nullopt);
}

void TMainForm::MakeSound()
{
    // Placed on the beat's due time, not on when this handler got to run.
    if (HPCheckBox->isChecked())
        MediaPlayer1->Play(Timer1->DueTime());
}
