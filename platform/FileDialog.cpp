#include "FileDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QHash>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListView>
#include <QMimeDatabase>
#include <QMutex>
#include <QMutexLocker>
#include <QProxyStyle>
#include <QStyle>
#include <QToolButton>
#include <QTranslator>
#include <QTreeView>

#include <memory>

namespace platform {

namespace {

// Qt works out the type of each file of a folder on the UI thread as the
// dialog's listing comes in: globs matched, the file read where its name
// leaves doubt, the type's description read each time; 14-17 ms for a
// folder of 500 files. Told by the suffix, once for each, it costs nothing.
class TypesBySuffix final : public QObject, public QFileIconProvider {
public:
    using QObject::QObject;

    QString type(const QFileInfo& info) const override
    {
        if (!info.isFile())
            return QFileIconProvider::type(info);
        const QString suffix = info.suffix();
        const QMutexLocker lock(&mutex_);
        auto known = bySuffix_.constFind(suffix);
        if (known == bySuffix_.cend()) {
            const QMimeType mime = mimes_.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
            known = bySuffix_.insert(suffix, mime.comment().isEmpty() ? mime.name() : mime.comment());
        }
        return *known;
    }

private:
    QMimeDatabase mimes_;
    mutable QMutex mutex_; // the model's gatherer has a thread of its own
    mutable QHash<QString, QString> bySuffix_;
};

// Qt's styles read and decode a standard icon's image files each time it is
// asked for, and a file dialog asks for a dozen as it is made. Kept, they
// are decoded once, in a step of their own.
class IconKeepingStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option, const QWidget* widget) const override
    {
        if (option)
            return QProxyStyle::standardIcon(icon, option, widget);
        const auto key = std::pair(icon, QGuiApplication::layoutDirection());
        auto kept = icons_.constFind(key);
        if (kept == icons_.cend())
            kept = icons_.insert(key, QProxyStyle::standardIcon(icon, option, widget));
        return *kept;
    }

private:
    mutable QHash<std::pair<StandardPixmap, Qt::LayoutDirection>, QIcon> icons_;
};

} // namespace

QTranslator* LoadPlatformTexts()
{
    auto texts = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!texts->load(QStringLiteral("qtbase_fr"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return nullptr;
    QCoreApplication::installTranslator(texts.get());
    return texts.release();
}

QStyle* MakeIconKeepingStyle()
{
    return new IconKeepingStyle(QApplication::style()->name());
}

QFileDialog* FileDialogMaker::Step(QWidget* parent)
{
    switch (step_++) {
    case 0: {
        // The icon theme, through the icons the dialog shows first.
        const QFileIconProvider icons;
        for (const auto type : {QFileIconProvider::Computer, QFileIconProvider::Drive, QFileIconProvider::Folder,
                                QFileIconProvider::File})
            icons.icon(type);
        return nullptr;
    }
    case 1:
        // Kept by the application's style, when it is made by MakeIconKeepingStyle().
        for (const auto icon :
             {QStyle::SP_ArrowBack, QStyle::SP_ArrowForward, QStyle::SP_FileDialogToParent,
              QStyle::SP_FileDialogNewFolder, QStyle::SP_FileDialogListView, QStyle::SP_FileDialogDetailedView})
            parent->style()->standardIcon(icon, nullptr, parent);
        return nullptr;
    case 2: {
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
    default: {
        auto* dialog = new QFileDialog(parent);
        // A child made after the dialog's model goes after it.
        dialog->setIconProvider(new TypesBySuffix(dialog));
        return dialog;
    }
    }
}

} // namespace platform
