#include "ui/file_dialog.h"

#include <QFileDialog>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>

namespace callforge {

std::function<QString(FileDialogMode, const QString&)> FileDialogHook;

QString QtFilter(const char* pairedFilter) {
  const QStringList parts = QString::fromUtf8(pairedFilter ? pairedFilter : "").split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QString description = parts[i];
    // "*.*" is every file where these filters were written; here it would want a dot in the
    // name and hide a number list or prompt saved without an extension. Every desktop's dialog
    // (GNOME, KDE, the portals, Qt's own) reads the patterns from the description's
    // parentheses, so the choice is handed over spelled the way this system writes every file.
    if (parts[i + 1].trimmed() == QStringLiteral("*.*"))
      description.replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"));
    // Qt reads the patterns from the parentheses; add them when the description lacks them.
    if (!description.contains('('))
      description += " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
    filters << description;
  }
  return filters.join(";;");
}

namespace {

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
    if (!defaultSuffix.isEmpty()) {
      dialog->setDefaultSuffix(defaultSuffix);
      // A name typed without a suffix takes the one of the file type chosen: choosing the
      // workbook type saves a workbook.
      QFileDialog* d = dialog.data();
      QObject::connect(d, &QFileDialog::filterSelected, d, [d, defaultSuffix](const QString& f) {
        static const QRegularExpression onePattern(QStringLiteral("\\(\\*\\.(\\w+)\\)$"));
        const QRegularExpressionMatch m = onePattern.match(f);
        d->setDefaultSuffix(m.hasMatch() ? m.captured(1) : defaultSuffix);
      });
    }
  }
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
