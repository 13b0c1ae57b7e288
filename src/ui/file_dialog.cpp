#include "ui/file_dialog.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QPointer>
#include <QStringList>

namespace callforge {

std::function<QString(FileDialogMode, const QString&)> FileDialogHook;

QString QtFilter(const char* pairedFilter) {
  const QStringList parts = QString::fromUtf8(pairedFilter ? pairedFilter : "").split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QString description = parts[i];
    // Qt reads the patterns from the parentheses; add them when the description lacks them.
    if (!description.contains('('))
      description += " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
    filters << description;
  }
  return filters.join(";;");
}

namespace {

// In a paired filter "*.*" means every file, as the system's own dialog reads it; Qt's wildcard
// wants a dot in the name and would hide a number list or prompt saved without an extension.
// While such a choice is selected, the dialog's file list shows every file.
void ShowEveryFileForStarDotStar(QFileDialog* dialog) {
  auto apply = [dialog](const QString& filter) {
    const qsizetype open = filter.lastIndexOf('(');
    const qsizetype close = filter.lastIndexOf(')');
    if (open < 0 || close < open) return;
    const QStringList patterns =
        filter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts);
    if (!patterns.contains(QStringLiteral("*.*"))) return;
    if (auto* model = dialog->findChild<QFileSystemModel*>())
      model->setNameFilters({QStringLiteral("*")});
  };
  // Emitted once the dialog has applied the operator's choice to its list.
  QObject::connect(dialog, &QFileDialog::filterSelected, dialog, apply);
  apply(dialog->selectedNameFilter());
}

QString Ask(QWidget* parent, FileDialogMode mode, const char* pairedFilter,
            const QString& defaultSuffix) {
  const QString filter = QtFilter(pairedFilter);
  if (FileDialogHook) return FileDialogHook(mode, filter);
  // On the heap and watched, as the engine's timers run beneath the dialog.
  QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr);
  dialog->setNameFilter(filter);
  if (mode == FileDialogMode::Open) {
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
  } else {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!defaultSuffix.isEmpty()) dialog->setDefaultSuffix(defaultSuffix);
  }
  ShowEveryFileForStarDotStar(dialog);
  QString chosen;
  if (dialog->exec() == QDialog::Accepted && dialog && !dialog->selectedFiles().isEmpty())
    chosen = dialog->selectedFiles().first();
  delete dialog.data();
  return chosen;
}

}  // namespace

QString ChooseOpenFile(QWidget* parent, const char* pairedFilter) {
  return Ask(parent, FileDialogMode::Open, pairedFilter, QString());
}

QString ChooseSaveFile(QWidget* parent, const char* pairedFilter, const QString& defaultSuffix) {
  return Ask(parent, FileDialogMode::Save, pairedFilter, defaultSuffix);
}

}  // namespace callforge
