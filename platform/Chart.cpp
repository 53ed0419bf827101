#include "Chart.h"

#include <QPainter>
#include <algorithm>

namespace platform {

int GanttSeries::AddGantt(double start, double end, double y, const std::string& label)
{
    points_.push_back({start, end, y, label, QColor()});
    changed();
    return Count() - 1;
}

void GanttSeries::Clear()
{
    points_.clear();
    changed();
}

QColor GanttSeries::ColorOf(int i) const
{
    const QColor& own = (*this)[i].color;
    return own.isValid() ? own : QColor(DefaultPalette[static_cast<size_t>(i) % DefaultPalette.size()]);
}

void GanttSeries::SetVertSize(int px)
{
    if (px == vertSize_)
        return;
    vertSize_ = px;
    changed();
}

double GanttSeries::MinStart() const
{
    double v = points_.empty() ? 0.0 : points_.front().start;
    for (const auto& p : points_)
        v = std::min(v, p.start);
    return v;
}

double GanttSeries::MaxEnd() const
{
    double v = points_.empty() ? 0.0 : points_.front().end;
    for (const auto& p : points_)
        v = std::max(v, p.end);
    return v;
}

void GanttSeries::changed()
{
    if (OnChange)
        OnChange();
}

namespace {
constexpr int Depth = 3; // of the bars' 3D faces
}

TChart::TChart(QWidget* parent) : QWidget(parent)
{
    // Only the bars' row changes: a whole repaint at every beat would paint
    // again what lies under the chart's margins too (the slider above it).
    series_.OnChange = [this] {
        const QRect row = BarsRect();
        if (row != painted_)
            update();
        else
            update(row);
    };
}

QRect TChart::BarsRect() const
{
    const QRect plot = PlotRect();
    const int half = series_.VertSize();
    // A pixel more on every side than the faces reach.
    return QRect(plot.left() - 1, plot.center().y() - half - Depth - 1, plot.width() + Depth + 3, 2 * half + Depth + 3);
}

QRect TChart::PlotRect() const
{
    // Room for the bars' depth on the right and top.
    return rect().adjusted(6, 4, -9, -4);
}

void TChart::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRect plot = PlotRect();
    painted_ = BarsRect();
    if (series_.Count() == 0)
        return;
    const double lo = series_.MinStart();
    const double hi = series_.MaxEnd();
    const double span = hi > lo ? hi - lo : 1.0;
    const int rowY = plot.center().y();
    const int half = series_.VertSize();
    const int depth = Depth;
    auto xOf = [&](double v) { return plot.left() + (v - lo) / span * plot.width(); };
    for (int i = 0; i < series_.Count(); ++i) {
        const auto& pt = series_[i];
        const int x0 = qRound(xOf(pt.start));
        const int x1 = qRound(xOf(pt.end));
        const QRect bar(QPoint(x0, rowY - half), QPoint(x1 - 1, rowY + half - 1));
        const QColor c = series_.ColorOf(i);
        // A light 3D look: top and side faces drawn in a darker shade.
        const QColor face = c.darker(140);
        const QPolygon top({bar.topLeft(), bar.topLeft() + QPoint(depth, -depth),
                            bar.topRight() + QPoint(depth + 1, -depth), bar.topRight() + QPoint(1, 0)});
        const QPolygon side({bar.topRight() + QPoint(1, 0), bar.topRight() + QPoint(depth + 1, -depth),
                             bar.bottomRight() + QPoint(depth + 1, -depth), bar.bottomRight() + QPoint(1, 1)});
        p.setPen(Qt::NoPen);
        p.setBrush(face);
        p.drawPolygon(top);
        p.drawPolygon(side);
        p.fillRect(bar, c);
    }
}

} // namespace platform
