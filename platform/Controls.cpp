/*
 * Draws and drives a two-arrow spinner and a button with a painted tick. Mouse clicks, auto-repeat
 * and the Up and Down keys meet in ClickArrow, which moves the position through SetPosition and
 * then calls OnClick. SetPosition enforces the range and tells assistive technology of a change.
 * The focus frame lies over the arrows and follows the control's own focus events, as the arrows
 * do not take the focus.
 */
#include "Controls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QIconEngine>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace platform {

namespace {

// The style's focus rectangle, drawn over the arrows, which fill the control.
class FocusFrame : public QWidget {
public:
    explicit FocusFrame(QWidget* parent) : QWidget(parent)
    {
        // Clicks must pass through to the arrows beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter p(this);
        QStyleOptionFocusRect option;
        // The state comes from the control, since this overlay does not take the focus itself.
        option.initFrom(parentWidget());
        option.rect = rect();
        option.backgroundColor = palette().color(QPalette::Button);
        p.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }
};

// What a screen reader hears: a spin box whose value is the position.
class UpDownAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit UpDownAccessible(TUpDown* w) : QAccessibleWidget(w, QAccessible::SpinBox) {}
    // Qt reaches the value methods through this pointer. The cast matters: with two bases, a plain
    // this would point at the wrong one.
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        return t == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                : QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Value ? QString::number(upDown()->Position()) : QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return int(upDown()->Position()); }
    // The position changes through the arrows alone, as a click does.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return upDown()->Max(); }
    QVariant minimumValue() const override { return upDown()->Min(); }
    QVariant minimumStepSize() const override { return 1; }

private:
    TUpDown* upDown() const { return static_cast<TUpDown*>(widget()); }
};

// Null leaves the object to other factories. The name must match the meta-object's, namespace
// included, or screen readers would get a generic widget without the value.
QAccessibleInterface* upDownAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("platform::TUpDown") && object && object->isWidgetType())
        return new UpDownAccessible(static_cast<TUpDown*>(object));
    return nullptr;
}

} // namespace

TUpDown::TUpDown(QWidget* parent)
    : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)), focusFrame_(new FocusFrame(this))
{
    // A static initialiser runs once, so the factory is installed with the first control only.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(upDownAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (auto* b : {up_, down_}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        b->setFocusPolicy(Qt::NoFocus);
        // A held arrow keeps emitting clicked, so each repeat is a full step with its own OnClick.
        b->setAutoRepeat(true);
        b->setIconSize(QSize(7, 7));
        layout->addWidget(b);
    }
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    up_->setObjectName(QStringLiteral("up"));
    down_->setObjectName(QStringLiteral("down"));
    // What a screen reader announces for each arrow, in the window's language.
    up_->setAccessibleName(QStringLiteral("Plus"));
    down_->setAccessibleName(QStringLiteral("Moins"));
    connect(up_, &QToolButton::clicked, this, [this] { ClickArrow(UDBtnType::Next); });
    connect(down_, &QToolButton::clicked, this, [this] { ClickArrow(UDBtnType::Prev); });
    setFocusPolicy(Qt::TabFocus);
}

void TUpDown::SetPosition(int v)
{
    // Needs min_ <= max_, both within the range of short. At 100 with a maximum of 100, a step up
    // asks for 101, is clamped to 100 and returns without a notice.
    const auto position = static_cast<short>(std::clamp(v, min_, max_));
    if (position == position_)
        return;
    position_ = position;
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent changed(this, int(position_));
        QAccessible::updateAccessibility(&changed);
    }
}

// OnClick runs even when the position is already at its limit and stays put.
void TUpDown::ClickArrow(UDBtnType which)
{
    SetPosition(position_ + (which == UDBtnType::Next ? 1 : -1));
    if (OnClick)
        OnClick(which);
}

void TUpDown::keyPressEvent(QKeyEvent* event)
{
    // Arrows on the numeric pad carry KeypadModifier and still count; with Ctrl, Shift or Alt the
    // key goes to the base class, which leaves it for the parent.
    if (event->modifiers() & ~Qt::KeypadModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
        ClickArrow(UDBtnType::Next);
        break;
    case Qt::Key_Down:
        ClickArrow(UDBtnType::Prev);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

void TUpDown::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // The frame is outside the layout, so it takes the control's size here, and it must be raised
    // to show above the arrows.
    focusFrame_->setGeometry(rect());
    focusFrame_->raise();
    focusFrame_->show();
}

void TUpDown::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    focusFrame_->hide();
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
        // Centres a square in r: 30 by 18 gives s = 18 and a left margin of 6.
        const QPointF o(r.x() + (r.width() - s) / 2.0, r.y() + (r.height() - s) / 2.0);
        QPainterPath tick;
        tick.moveTo(o + QPointF(0.12 * s, 0.52 * s));
        tick.lineTo(o + QPointF(0.40 * s, 0.80 * s));
        tick.lineTo(o + QPointF(0.88 * s, 0.22 * s));
        // The pen is 0.16 of the side, 2.88 at 18, but at least 1.5 so that a small tick stays
        // visible.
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
        // paint works in logical units: 36 pixels at scale 2 become an 18 by 18 rectangle.
        paint(&p, QRect(QPoint(0, 0), (QSizeF(size) / scale).toSize()), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new CheckMarkEngine; }
};
} // namespace

TBitBtn::TBitBtn(QWidget* parent) : QPushButton(parent)
{
    // QIcon takes ownership of the engine.
    setIcon(QIcon(new CheckMarkEngine));
    setIconSize(QSize(18, 18));
}

} // namespace platform
