#pragma once
// Small controls the window needs that Qt lacks as such: an up-down spinner
// without an edit box, and a push button showing a drawn check-mark picture.
#include <QPushButton>
#include <QWidget>
#include <functional>

class QToolButton;

namespace platform {

enum class UDBtnType { Next, Prev };

class TUpDown : public QWidget {
    Q_OBJECT
public:
    explicit TUpDown(QWidget* parent = nullptr);

    int Min() const { return min_; }
    int Max() const { return max_; }
    short Position() const { return position_; }
    void SetMin(int v) { min_ = v; }
    void SetMax(int v) { max_ = v; }
    void SetPosition(int v);

    // Either arrow: moves the position by one within Min..Max, no wrap, then
    // calls OnClick. Up and Down do the same while it has the focus.
    void ClickArrow(UDBtnType which);
    std::function<void(UDBtnType)> OnClick;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QToolButton* up_;
    QToolButton* down_;
    QWidget* focusFrame_;
    int min_ = 0;
    int max_ = 100;
    short position_ = 0;
};

// A button whose picture is a green check mark, drawn as a vector so it stays
// sharp at any scale; grey when the button is disabled.
class TBitBtn : public QPushButton {
    Q_OBJECT
public:
    explicit TBitBtn(QWidget* parent = nullptr);
};

} // namespace platform
