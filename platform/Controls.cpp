#include "Controls.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace platform {

TUpDown::TUpDown(QWidget* parent) : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (auto* b : {up_, down_}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRepeat(true);
        b->setIconSize(QSize(7, 7));
        layout->addWidget(b);
    }
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    up_->setObjectName(QStringLiteral("up"));
    down_->setObjectName(QStringLiteral("down"));
    connect(up_, &QToolButton::clicked, this, [this] { ClickArrow(UDBtnType::Next); });
    connect(down_, &QToolButton::clicked, this, [this] { ClickArrow(UDBtnType::Prev); });
    setFocusPolicy(Qt::TabFocus);
}

void TUpDown::SetPosition(int v)
{
    position_ = static_cast<short>(std::clamp(v, min_, max_));
}

void TUpDown::ClickArrow(UDBtnType which)
{
    SetPosition(position_ + (which == UDBtnType::Next ? 1 : -1));
    if (OnClick)
        OnClick(which);
}

namespace {
class CheckMarkEngine : public QIconEngine {
public:
    void paint(QPainter* p, const QRect& r, QIcon::Mode mode, QIcon::State) override
    {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QColor ink = mode == QIcon::Disabled ? QColor(0x80, 0x80, 0x80) : QColor(0x00, 0x80, 0x00);
        const double s = std::min(r.width(), r.height());
        const QPointF o(r.x() + (r.width() - s) / 2.0, r.y() + (r.height() - s) / 2.0);
        QPainterPath tick;
        tick.moveTo(o + QPointF(0.12 * s, 0.52 * s));
        tick.lineTo(o + QPointF(0.40 * s, 0.80 * s));
        tick.lineTo(o + QPointF(0.88 * s, 0.22 * s));
        p->setPen(QPen(ink, std::max(1.5, 0.16 * s), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->drawPath(tick);
        p->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // size is in device pixels already; drawn at that resolution.
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        pm.setDevicePixelRatio(scale);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), (QSizeF(size) / scale).toSize()), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new CheckMarkEngine; }
};
} // namespace

TBitBtn::TBitBtn(QWidget* parent) : QPushButton(parent)
{
    setIcon(QIcon(new CheckMarkEngine));
    setIconSize(QSize(18, 18));
}

} // namespace platform
