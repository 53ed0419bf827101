// The beat clock: the tempo's period, when ticks are due (on a clock the test
// sets by hand), and the window timer on the real clock.
#include "BeatClock.h"
#include "CoreWiring.h"
#include "TickSchedule.h"
#include "WindowTimer.h"

#include <QtTest>
#include <thread>
#include <vector>

using namespace std::chrono;
using core::TickSchedule;
using platform::MonoClock;

namespace {
// One step in a schedule's life; times are milliseconds after the test's origin.
struct Step {
    enum Kind { Period, Run, Take, Next } kind;
    int at;
    int value; // Period: ms; Run: 1 to start, 0 to stop; Take, Next: the due time expected, or None
    int missed;
};
constexpr int None = -1;

Step newPeriod(int at, int ms)
{
    return {Step::Period, at, ms, 0};
}
Step start(int at)
{
    return {Step::Run, at, 1, 0};
}
Step stop(int at)
{
    return {Step::Run, at, 0, 0};
}
// The tick taken at `at` is the one due at `due`, after `missed` passed over.
Step take(int at, int due, int missed = 0)
{
    return {Step::Take, at, due, missed};
}
Step nothingDue(int at)
{
    return {Step::Take, at, None, 0};
}
Step nextDue(int due)
{
    return {Step::Next, 0, due, 0};
}

const TickSchedule::TimePoint Origin = TickSchedule::TimePoint{} + hours(1);

int msAfterOrigin(std::optional<TickSchedule::TimePoint> t)
{
    return t ? int(duration_cast<milliseconds>(*t - Origin).count()) : None;
}

QString describe(int due, int64_t missed)
{
    if (due == None)
        return QStringLiteral("none");
    return missed ? QString("%1 after %2 missed").arg(due).arg(missed) : QString::number(due);
}
} // namespace

Q_DECLARE_METATYPE(Step)

class TestBeatClock : public QObject {
    Q_OBJECT
private slots:
    void period_data()
    {
        QTest::addColumn<int>("tempo");
        QTest::addColumn<unsigned>("period");
        for (auto [tempo, period] : std::vector<std::pair<int, unsigned>>{
                 {20, 3000}, {60, 1000}, {72, 833}, {90, 666}, {100, 600}, {120, 500}, {140, 428}, {200, 300}})
            QTest::addRow("%d bpm", tempo) << tempo << period;
    }
    void period()
    {
        QFETCH(int, tempo);
        QFETCH(unsigned, period);
        QCOMPARE(core::PeriodForTempo(tempo), period);
    }

    void schedule_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::newRow("first tick one period after the start")
            << QList<Step>{newPeriod(0, 100), start(0), nextDue(100), nothingDue(99), take(100, 100), nextDue(200)};
        QTest::newRow("late handlers do not push later ticks")
            << QList<Step>{newPeriod(0, 100), start(0), take(107, 100), take(215, 200), take(399, 300), take(400, 400)};
        QTest::newRow("the same period changes nothing")
            << QList<Step>{newPeriod(0, 100), start(0), newPeriod(60, 100), nextDue(100), take(100, 100)};
        QTest::newRow("a new period starts a full wait")
            << QList<Step>{newPeriod(0, 100), start(0),        take(100, 100), newPeriod(150, 300),
                           nextDue(450),      nothingDue(449), take(450, 450), nextDue(750)};
        QTest::newRow("start-up's period replaces the first") << QList<Step>{
            newPeriod(0, 1000), start(0), newPeriod(40, 600), nextDue(640), nothingDue(639), take(640, 640)};
        QTest::newRow("stop") << QList<Step>{newPeriod(0, 100), start(0), stop(50), nextDue(None), nothingDue(1000)};
        QTest::newRow("start begins a full period")
            << QList<Step>{newPeriod(0, 100), nextDue(None), start(250), nothingDue(349), take(350, 350)};
        QTest::newRow("stop and start again")
            << QList<Step>{newPeriod(0, 100), start(0), take(100, 100), stop(130), start(170), nextDue(270)};
        QTest::newRow("a tempo change while stopped stays stopped")
            << QList<Step>{newPeriod(0, 100), start(0),         stop(50),    newPeriod(60, 300),
                           nextDue(None),     nothingDue(1000), start(1000), nextDue(1300)};
        QTest::newRow("no period, no ticks") << QList<Step>{start(0), nextDue(None), nothingDue(100000)};
        // Held up past whole periods: one tick for the latest due time, then on time.
        for (int periods : {1, 2, 10})
            QTest::addRow("stall of %d period%s", periods, periods == 1 ? "" : "s")
                << QList<Step>{newPeriod(0, 100), start(0), take(100, 100),
                               take(230 + periods * 100, 200 + periods * 100, periods), nextDue(300 + periods * 100)};
    }
    void schedule()
    {
        QFETCH(QList<Step>, steps);
        TickSchedule schedule;
        const auto at = [](int ms) { return Origin + milliseconds(ms); };
        QStringList seen, expected;
        for (const Step& step : steps) {
            switch (step.kind) {
            case Step::Period:
                schedule.SetPeriod(unsigned(step.value), at(step.at));
                continue;
            case Step::Run:
                schedule.SetRunning(step.value != 0, at(step.at));
                continue;
            case Step::Next:
                seen << "next " + describe(msAfterOrigin(schedule.NextDue()), 0);
                expected << "next " + describe(step.value, 0);
                break;
            case Step::Take: {
                const auto tick = schedule.Take(at(step.at));
                seen << "take " + (tick ? describe(msAfterOrigin(tick->due), tick->missed) : describe(None, 0));
                expected << "take " + describe(step.value, step.missed);
                break;
            }
            }
        }
        QCOMPARE(seen, expected);
    }

    // The real timer: a new period starts a full wait, ticks stay on its grid
    // and never come early, a slow handler pushes nothing back, and a UI
    // thread held up for several periods gets one tick, not a burst. Load
    // only makes ticks later, so the real clock is held to lower bounds.
    void realTimer()
    {
        platform::WindowTimer timer(std::make_unique<BeatTimerSchedule>());
        struct Seen {
            MonoClock::time_point due, ran;
        };
        std::vector<Seen> seen;
        timer.OnTimer = [&] {
            seen.push_back({timer.DueTime(), MonoClock::now()});
            std::this_thread::sleep_for(seen.size() == 2 ? milliseconds(350) : milliseconds(7));
        };
        const auto before = MonoClock::now();
        timer.SetInterval(100);
        const auto after = MonoClock::now();
        QCOMPARE(timer.Interval(), 100u);
        QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 6, 20000);
        timer.SetEnabled(false);
        QVERIFY(!timer.Enabled());
        const size_t handled = seen.size();

        QVERIFY(seen[0].due >= before + milliseconds(100) && seen[0].due <= after + milliseconds(100));
        for (size_t k = 0; k < seen.size(); ++k) {
            QVERIFY2(seen[k].ran >= seen[k].due - microseconds(200), qPrintable(QString("tick %1 came early").arg(k)));
            QVERIFY2((seen[k].due - seen[0].due) % milliseconds(100) == nanoseconds(0) &&
                         (k == 0 || seen[k].due > seen[k - 1].due),
                     qPrintable(QString("tick %1 off the grid").arg(k)));
        }
        QVERIFY2(seen[2].due - seen[1].due >= milliseconds(300), "a burst after the stall");

        QTest::qWait(300);
        QCOMPARE(seen.size(), handled); // stopped
    }
};

QTEST_MAIN(TestBeatClock)
#include "tst_beatclock.moc"
