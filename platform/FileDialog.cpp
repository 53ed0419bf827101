#include "FileDialog.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLineEdit>
#include <QListView>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>

#include <memory>

namespace platform {

QFileDialog* FileDialogMaker::Step(QWidget* parent)
{
    switch (step_++) {
    case 0: {
        // The icon theme, through the icons the dialog shows first.
        const QFileIconProvider icons;
        for (const auto type : {QFileIconProvider::Computer, QFileIconProvider::Drive, QFileIconProvider::Folder,
                                QFileIconProvider::File})
            icons.icon(type);
        for (const auto icon :
             {QStyle::SP_ArrowBack, QStyle::SP_ArrowForward, QStyle::SP_FileDialogToParent,
              QStyle::SP_FileDialogNewFolder, QStyle::SP_FileDialogListView, QStyle::SP_FileDialogDetailedView})
            parent->style()->standardIcon(icon, nullptr, parent);
        return nullptr;
    }
    case 1: {
        // The classes of the dialog's widgets, made and polished once; they
        // go again at once.
        const std::unique_ptr<QWidget> views[] = {
            std::make_unique<QTreeView>(parent), std::make_unique<QListView>(parent),
            std::make_unique<QComboBox>(parent), std::make_unique<QLineEdit>(parent),
            std::make_unique<QToolButton>(parent)};
        for (const auto& w : views)
            w->ensurePolished();
        return nullptr;
    }
    default:
        return new QFileDialog(parent);
    }
}

} // namespace platform
