// The measure bars: beat counting, colours and bar times, and the chart as
// it is drawn.
#include "Chart.h"
#include "Controls.h"
#include "MeasureBars.h"

#include <QImage>
#include <QtTest>

using core::AddOneBar;
using platform::GanttSeries;

namespace {
const QColor Red(QRgb(0xFF0000)), Green(QRgb(0x008000)), Yellow(QRgb(0xFFFF00)), Blue(QRgb(0x0000FF)),
    Black(QRgb(0x000000));

void freshStart(GanttSeries& s)
{
    core::SetBarTimeOrigin();
    core::SetMeasureStartState();
    s.Clear();
}
} // namespace

class TestMeasureBars : public QObject {
    Q_OBJECT
private slots:
    void origin()
    {
        core::SetBarTimeOrigin();
        QCOMPARE(core::BarOrigin, 35065.0);
        QCOMPARE(core::BarSpan, 30.0);
        QCOMPARE(core::BarStart, 35065.0);
        QCOMPARE(core::BarEnd, 35095.0);
    }

    void cycleOfFour()
    {
        GanttSeries s;
        freshStart(s);
        const QList<int> shown{1, 2, 3, 4, 1, 2, 3, 4, 1};
        for (int beat = 0; beat < shown.size(); ++beat) {
            AddOneBar(s);
            QCOMPARE(s.Count(), shown[beat]);
        }
        AddOneBar(s);
        AddOneBar(s);
        AddOneBar(s);
        const QList<QColor> colours{Red, Green, Yellow, Blue};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(s.ColorOf(i), colours[i]);
            QCOMPARE(s[i].y, 0.0);
            QCOMPARE(s[i].label, std::string("s"));
        }
        QCOMPARE(s.VertSize(), 32);
        QCOMPARE(s[0].start, 35065.0 + 30 * 9); // the 9th bar: the times never reset
    }

    void countChangedMidMeasure_data()
    {
        QTest::addColumn<int>("before");      // beats per measure while bars are added
        QTest::addColumn<int>("shown");       // bars on the chart when the count changes
        QTest::addColumn<int>("after");       // the new count
        QTest::addColumn<QList<int>>("next"); // bars shown on the following beats
        QTest::newRow("lowered below the bars shown") << 8 << 6 << 3 << QList<int>{1, 2, 3, 1};
        QTest::newRow("raised mid-measure") << 4 << 3 << 6 << QList<int>{4, 5, 6, 1};
        QTest::newRow("lowered to the bars shown") << 4 << 3 << 3 << QList<int>{1, 2};
    }
    void countChangedMidMeasure()
    {
        QFETCH(int, before);
        QFETCH(int, shown);
        QFETCH(int, after);
        QFETCH(QList<int>, next);
        GanttSeries s;
        freshStart(s);
        core::BeatsPerMeasure = before;
        for (int i = 0; i < shown; ++i)
            AddOneBar(s);
        core::BeatsPerMeasure = after;
        QCOMPARE(s.Count(), shown); // untouched until the next beat
        for (int n : next) {
            AddOneBar(s);
            QCOMPARE(s.Count(), n);
        }
    }

    void sixteenBeats()
    {
        GanttSeries s;
        freshStart(s);
        core::BeatsPerMeasure = 16;
        int most = 0;
        for (int i = 0; i < 40; ++i) {
            AddOneBar(s);
            most = std::max(most, s.Count());
            if (s.Count() == 16)
                QCOMPARE(s.ColorOf(15), Black);
        }
        QCOMPARE(most, 16);
    }

    void barEndGrowsWithoutLimit()
    {
        GanttSeries s;
        freshStart(s);
        for (int k = 1; k <= 5000; ++k) {
            AddOneBar(s);
            if (k % 997 == 0 || k == 1 || k == 5000)
                QCOMPARE(core::BarEnd, 35065.0 + 30.0 * (k + 1));
        }
    }

    // One bar fills the plot; four bars take a quarter each, in order.
    void chartAsDrawn_data()
    {
        QTest::addColumn<int>("bars");
        QTest::newRow("one") << 1;
        QTest::newRow("four") << 4;
    }
    void chartAsDrawn()
    {
        QFETCH(int, bars);
        platform::TChart chart;
        chart.resize(393, 81);
        freshStart(chart.Series1());
        for (int i = 0; i < bars; ++i)
            AddOneBar(chart.Series1());
        const QImage img = chart.grab().toImage();
        const QRect plot = chart.PlotRect();
        const int y = plot.center().y();
        const QList<QColor> colours{Red, Green, Yellow, Blue};
        const double width = double(plot.width()) / bars;
        for (int i = 0; i < bars; ++i) {
            // Well inside each share, and just inside both of its edges.
            const int left = plot.left() + int(i * width);
            const int right = plot.left() + int((i + 1) * width) - 1;
            for (int x : {left + 1, (left + right) / 2, right - 1})
                QCOMPARE(QColor(img.pixel(x, y)), colours[i]);
        }
        // 32 pixels above and below the row, and nothing beyond the plot.
        QCOMPARE(QColor(img.pixel(plot.left() + 2, y - 32)), Red);
        QCOMPARE(QColor(img.pixel(plot.left() + 2, y + 31)), Red);
        QVERIFY(QColor(img.pixel(plot.left() + 2, y + 33)) != Red);
        QVERIFY(QColor(img.pixel(plot.left() - 2, y)) != Red);
    }

    // At any scale the bars' edges fall between two device pixels (no
    // blurred, scaled-up bitmap), and the button's check mark is drawn at
    // the device's resolution.
    void sharpAtScale()
    {
        platform::TChart chart;
        chart.resize(393, 81);
        chart.show();
        freshStart(chart.Series1());
        for (int i = 0; i < 4; ++i)
            AddOneBar(chart.Series1());
        const QPixmap shot = chart.grab();
        const double dpr = shot.devicePixelRatio();
        const double expected = qEnvironmentVariableIntValue("METRONOME_EXPECT_DPR");
        if (expected > 0)
            QCOMPARE(dpr, expected);
        const QImage img = shot.toImage();
        const int y = int(chart.PlotRect().center().y() * dpr);
        const QList<QColor> bars{Red, Green, Yellow, Blue};
        int changes = 0;
        for (int x = int(chart.PlotRect().left() * dpr) + 1; x < int((chart.PlotRect().right() - 1) * dpr); ++x) {
            const QColor c(img.pixel(x, y));
            QVERIFY2(bars.contains(c), qPrintable(QString("blended pixel at %1: %2").arg(x).arg(c.name())));
            changes += c != QColor(img.pixel(x - 1, y));
        }
        QCOMPARE(changes, 3);

        platform::TBitBtn button;
        const QPixmap mark = button.icon().pixmap(QSize(18, 18), dpr);
        QCOMPARE(mark.size(), QSize(18, 18) * dpr);
    }
};

QTEST_MAIN(TestMeasureBars)
#include "tst_measurebars.moc"
