#pragma once
// The file dialog of "Arquivo": several existing files, or folders ("Escolher pasta", or typed), Portuguese throughout (Qt's translation leaves the
// file types and some buttons in English), columns that show their whole texts, and every typed name kept.
#include <QStringList>
#include <optional>

class QWidget;

namespace filechooser {
// Shows the dialog; the chosen files and folders as full paths, in the order given, or nullopt when the user
// cancels.
std::optional<QStringList> chooseFiles(QWidget *parent);
// The names typed in the dialog's name field, as the dialog reads them: one name, or several each in
// double quotes ("a.txt" "b c.txt").
QStringList typedNames(const QString &text);
} // namespace filechooser
