#pragma once
// A window's place and size given as its outer frame, as the designed
// platform gives them: left, top, and the size with the window manager's
// frame around the client area.
#include <QObject>
#include <QRect>

class QWidget;

namespace platform {

class OuterBounds : public QObject {
    Q_OBJECT
public:
    // Places the window now (without a frame, the client area is the whole)
    // and fits it to the frame once the window manager has put one around it.
    OuterBounds(QWidget& window, const QRect& outer);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    QRect outer_;
    bool asked_ = false;
};

} // namespace platform
