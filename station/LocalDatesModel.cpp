/*
 * Writes the modification date column in the program's default locale and passes other cells and
 * roles through to the source model.
 */
#include "LocalDatesModel.h"

#include <QFileSystemModel>
#include <QLocale>

QVariant TLocalDatesModel::data(const QModelIndex &index, int role) const
{
    // Column 3 is the file model's modification date.
    if (role == Qt::DisplayRole && index.column() == 3) {
        // An invalid date or another kind of source model keeps the source's own text.
        if (auto *files = qobject_cast<QFileSystemModel *>(sourceModel())) {
            const QDateTime modified = files->lastModified(mapToSource(index));
            if (modified.isValid())
                return QLocale().toString(modified, QLocale::ShortFormat);
        }
    }
    return QIdentityProxyModel::data(index, role);
}
