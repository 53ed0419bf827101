// The measure bars: beat counting, colours and bar times, and the chart as
// it is drawn.
#include "Chart.h"
#include "Controls.h"
#include "CoreWiring.h"
#include "MeasureBars.h"

#include <QImage>
#include <QScreen>
#include <QSlider>
#include <QtTest>

using platform::GanttSeries;

namespace {
struct PaintCounter : QObject {
    explicit PaintCounter(int& n) : count(n) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        count += e->type() == QEvent::Paint;
        return false;
    }
    int& count;
};

const QColor Red(QRgb(0xFF0000)), Green(QRgb(0x008000)), Yellow(QRgb(0xFFFF00)), Blue(QRgb(0x0000FF));

// The state of start-up's stages 2 and 4, shown on `series`.
struct Fixture {
    explicit Fixture(GanttSeries& s) : series(s), bars(s)
    {
        measure.SetBarTimeOrigin();
        measure.SetMeasureStartState();
    }
    void beat() { measure.AddOneBar(bars); }

    GanttSeries& series;
    SeriesBars bars;
    core::MeasureBars measure;
};
} // namespace

class TestMeasureBars : public QObject {
    Q_OBJECT
private slots:
    void origin()
    {
        core::MeasureBars m;
        m.SetBarTimeOrigin();
        QCOMPARE(m.BarOrigin, 35065.0);
        QCOMPARE(m.BarSpan, 30.0);
        QCOMPARE(m.BarStart, 35065.0);
        QCOMPARE(m.BarEnd, 35095.0);
    }

    // Beats 1 to N each add a bar in the k-th colour of the palette; the next
    // one clears the chart and starts the measure again.
    void cycle_data()
    {
        QTest::addColumn<int>("beats");
        for (int beats : {2, 4, 16})
            QTest::addRow("%d beats", beats) << beats;
    }
    void cycle()
    {
        QFETCH(int, beats);
        GanttSeries series;
        Fixture f(series);
        f.measure.BeatsPerMeasure = beats;
        for (int beat = 1; beat <= 3 * beats; ++beat) {
            f.beat();
            const int inMeasure = (beat - 1) % beats + 1;
            QCOMPARE(series.Count(), inMeasure);
            QCOMPARE(f.measure.BeatCounter, inMeasure + 1);
            const auto& bar = series[inMeasure - 1];
            QCOMPARE(bar.start, 35065.0 + 30 * beat); // the times never reset
            QCOMPARE(bar.end, bar.start + 30);
            QCOMPARE(bar.y, 0.0);
            QCOMPARE(bar.label, std::string("s"));
            QCOMPARE(series.ColorOf(inMeasure - 1), QColor(platform::DefaultPalette[size_t(inMeasure - 1)]));
        }
        QCOMPARE(series.VertSize(), 32);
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
        QTest::newRow("raised after a full measure") << 4 << 4 << 16 << QList<int>{5, 6};
    }
    void countChangedMidMeasure()
    {
        QFETCH(int, before);
        QFETCH(int, shown);
        QFETCH(int, after);
        QFETCH(QList<int>, next);
        GanttSeries series;
        Fixture f(series);
        f.measure.BeatsPerMeasure = before;
        for (int i = 0; i < shown; ++i)
            f.beat();
        f.measure.BeatsPerMeasure = after;
        QCOMPARE(series.Count(), shown); // untouched until the next beat
        for (int n : next) {
            f.beat();
            QCOMPARE(series.Count(), n);
        }
    }

    // Clearing mid-measure starts it again with red; the bar times go on.
    void clearedMidMeasure()
    {
        GanttSeries series;
        Fixture f(series);
        f.beat();
        f.beat();
        f.measure.ClearBars(f.bars);
        QCOMPARE(series.Count(), 0);
        QCOMPARE(f.measure.BeatCounter, 1);
        f.beat();
        QCOMPARE(series.Count(), 1);
        QCOMPARE(series.ColorOf(0), Red);
        QCOMPARE(series[0].start, 35065.0 + 30 * 3);
    }

    void barEndGrowsWithoutLimit()
    {
        GanttSeries series;
        Fixture f(series);
        for (int k = 1; k <= 5000; ++k) {
            f.beat();
            if (k % 997 == 0 || k == 1 || k == 5000)
                QCOMPARE(f.measure.BarEnd, 35065.0 + 30.0 * (k + 1));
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
        Fixture f(chart.Series1());
        for (int i = 0; i < bars; ++i)
            f.beat();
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

    // At each beat only the bars' row is painted again: what is on the
    // screen is what a whole repaint shows, and a control beside the chart
    // (the slider, whose bottom row the chart covers) is not painted again.
    void beatRepaintsOnlyTheBars()
    {
        QWidget form;
        form.resize(483, 182);
        QSlider slider(Qt::Horizontal, &form);
        slider.setGeometry(40, 0, 353, 49);
        slider.setTickPosition(QSlider::TicksBelow);
        platform::TChart chart(&form);
        chart.setGeometry(16, 48, 393, 81);
        int sliderPaints = 0;
        PaintCounter counter(sliderPaints);
        slider.installEventFilter(&counter);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        Fixture f(chart.Series1());
        f.measure.BeatsPerMeasure = 4;
        const auto shot = [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
            return form.screen()->grabWindow(form.winId()).toImage();
        };
        // The first bar sets the row's height: all is painted again (the
        // slider's first paint, before the window was active, differs).
        f.beat();
        form.repaint();
        shot();
        sliderPaints = 0;
        for (int beat = 2; beat <= 10; ++beat) { // over two new measures
            f.beat();
            const QImage after = shot();
            QCOMPARE(sliderPaints, 0);
            form.repaint();
            QCOMPARE(shot(), after);
            sliderPaints = 0;
        }
    }

    // At any scale the bars' edges fall between two device pixels (no
    // blurred, scaled-up bitmap), and the button's check mark is drawn at
    // the device's resolution.
    void sharpAtScale()
    {
        platform::TChart chart;
        chart.resize(393, 81);
        chart.show();
        Fixture f(chart.Series1());
        for (int i = 0; i < 4; ++i)
            f.beat();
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
