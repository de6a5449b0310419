#pragma once
// The file dialog's list with its dates in the program's language: Qt's file model writes them in the
// system locale's words ("Dec" under C.UTF-8), the rest of the dialog follows the program's.
#include <QIdentityProxyModel>

class TLocalDatesModel : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role) const override;
};
