#pragma once
// A chart with one Gantt series: each point is a bar from a start to an end
// value on one row. The horizontal axis always spans the smallest start to the
// largest end present, so the bars share the plot's width in proportion.
#include <QColor>
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// The chart's default palette; a point in the automatic colour takes entry
// (index mod 16).
inline constexpr std::array<QRgb, 16> DefaultPalette = {
    0xFF0000, 0x008000, 0xFFFF00, 0x0000FF, 0xFFFFFF, 0x808080, 0xFF00FF, 0x008080,
    0x000080, 0x800000, 0x00FF00, 0x808000, 0x800080, 0xC0C0C0, 0x00FFFF, 0x000000,
};

class GanttSeries {
public:
    struct Point {
        double start;
        double end;
        double y;
        std::string label;
        QColor color; // invalid: automatic
    };

    int AddGantt(double start, double end, double y, const std::string& label);
    void Clear();
    int Count() const { return static_cast<int>(points_.size()); }
    const Point& operator[](int i) const { return points_.at(static_cast<size_t>(i)); }
    QColor ColorOf(int i) const;

    int VertSize() const { return vertSize_; }
    void SetVertSize(int px);

    double MinStart() const;
    double MaxEnd() const;

    std::function<void()> OnChange;

private:
    void changed();

    std::vector<Point> points_;
    int vertSize_ = 4;
};

class TChart : public QWidget {
    Q_OBJECT
public:
    explicit TChart(QWidget* parent = nullptr);

    GanttSeries& Series1() { return series_; }
    // The area the horizontal axis maps onto.
    QRect PlotRect() const;
    // Where the bars paint.
    QRect BarsRect() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    GanttSeries series_;
    QRect painted_; // BarsRect() at the last paint
};

} // namespace platform
