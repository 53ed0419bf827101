#include "OuterBounds.h"

#include <QEvent>
#include <QWidget>

namespace platform {

OuterBounds::OuterBounds(QWidget& window, const QRect& outer) : QObject(&window), window_(window), outer_(outer)
{
    window_.move(outer_.topLeft()); // a window's position is its frame's
    window_.resize(outer_.size());
    window_.installEventFilter(this);
}

bool OuterBounds::eventFilter(QObject* watched, QEvent* event)
{
    // The frame comes after the first show, when the window manager has
    // reparented the window; the moves and resizes that follow carry it.
    // Fitted once: a later resize is the user's.
    if (watched == &window_ && !fitted_ &&
        (event->type() == QEvent::Show || event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        const QSize frame = window_.frameGeometry().size() - window_.geometry().size();
        if (frame.width() > 0 || frame.height() > 0) {
            fitted_ = true;
            window_.removeEventFilter(this);
            window_.resize(outer_.size() - frame);
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace platform
