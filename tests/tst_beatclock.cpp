// The beat clock: the tempo's period and the window timer's re-arming and
// absolute scheduling.
#include "BeatClock.h"
#include "TestSupport.h"
#include "WindowTimer.h"

#include <QtTest>
#include <thread>
#include <vector>

using namespace std::chrono;
using platform::MonoClock;
using platform::WindowTimer;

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

    // Giving the period its current value changes nothing; a new value or a
    // change of Enabled starts a full period from that moment.
    void rearming()
    {
        WindowTimer timer;
        int ticks = 0;
        timer.OnTimer = [&] { ++ticks; };
        timer.SetInterval(200);
        const auto armed = timer.ArmTime();
        QTest::qWait(120);
        timer.SetInterval(200);
        QCOMPARE(timer.ArmTime(), armed);
        QTRY_COMPARE_WITH_TIMEOUT(ticks, 1, 200); // 200 ms after the first arming

        QTest::qWait(150);
        timer.SetInterval(300); // re-armed 150 ms into a wait
        const auto rearmed = MonoClock::now();
        QVERIFY(timer.ArmTime() > armed);
        QTRY_COMPARE_WITH_TIMEOUT(ticks, 2, 500);
        QVERIFY(MonoClock::now() - rearmed >= milliseconds(299));
        QCOMPARE(timer.DueTime(), timer.ArmTime() + milliseconds(300));

        timer.SetEnabled(false);
        QTest::qWait(400);
        QCOMPARE(ticks, 2);
        timer.SetInterval(100); // a new period while stopped stays stopped
        QTest::qWait(250);
        QCOMPARE(ticks, 2);
        QVERIFY(!timer.Enabled());
        timer.SetEnabled(true);
        const auto started = MonoClock::now();
        QTRY_COMPARE_WITH_TIMEOUT(ticks, 3, 300);
        QVERIFY(MonoClock::now() - started >= milliseconds(99));
    }

    // The k-th tick is due at arm time + k x period: lateness does not add up.
    void noDrift()
    {
        WindowTimer timer;
        constexpr int period = 50;
        std::vector<nanoseconds> late;
        std::vector<MonoClock::time_point> due;
        // A plain event loop: QTest's waits sleep between their rounds.
        QEventLoop loop;
        timer.OnTimer = [&] {
            late.push_back(MonoClock::now() - timer.DueTime());
            due.push_back(timer.DueTime());
            if (due.size() == 60)
                loop.quit();
            // A handler that takes a while must not push later ticks back.
            std::this_thread::sleep_for(milliseconds(7));
        };
        timer.SetInterval(period);
        const auto armed = timer.ArmTime();
        QTimer::singleShot(6000, &loop, &QEventLoop::quit);
        loop.exec();
        timer.SetEnabled(false);
        QCOMPARE(due.size(), size_t(60));
        for (size_t k = 0; k < due.size(); ++k) {
            QCOMPARE(due[k], armed + (int(k) + 1) * milliseconds(period));
            QVERIFY2(late[k] >= nanoseconds(-250'000), "a tick came early");
            QVERIFY2(late[k] < milliseconds(10),
                     qPrintable(QString("tick %1 late by %2 us").arg(k).arg(late[k].count() / 1000)));
        }
        auto mean = [&](size_t from, size_t to) {
            nanoseconds sum{0};
            for (size_t k = from; k < to; ++k)
                sum += late[k];
            return sum / int(to - from);
        };
        QVERIFY(mean(50, 60) - mean(0, 10) < milliseconds(2));
    }

    // A UI thread held up for several periods gets one tick, not a burst.
    void noBurstAfterStall()
    {
        WindowTimer timer;
        std::vector<MonoClock::time_point> due;
        timer.OnTimer = [&] {
            due.push_back(timer.DueTime());
            if (due.size() == 2)
                std::this_thread::sleep_for(milliseconds(350)); // 3.5 periods
        };
        timer.SetInterval(100);
        QTRY_VERIFY_WITH_TIMEOUT(due.size() >= 4, 2000);
        timer.SetEnabled(false);
        // Ticks 3 and 4 were missed: one late tick for 5, then 6 on time.
        QCOMPARE(due[2] - due[1], milliseconds(300));
        QCOMPARE(due[3] - due[2], milliseconds(100));
    }
};

QTEST_MAIN(TestBeatClock)
#include "tst_beatclock.moc"
