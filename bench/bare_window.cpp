// The benchmark's yardstick: a bare Qt Widgets window of the program's size,
// with a slider and a menu, and nothing else. Built by the benchmark (bench/harness/rig.py).
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QSlider>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.setGeometry(229, 130, 483, 182);
    auto* client = new QWidget(&window);
    window.setCentralWidget(client);
    auto* slider = new QSlider(Qt::Horizontal, client);
    slider->setGeometry(40, 0, 353, 49);
    slider->setRange(20, 200);
    slider->setValue(100);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(1);
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("&Sound"));
    QObject::connect(file->addAction(QStringLiteral("&Quit")), &QAction::triggered, &window, &QWidget::close);
    window.show();
    return QApplication::exec();
}
