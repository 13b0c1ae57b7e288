// The system's open and save dialogs, with a hook that tests set to pick a path without showing
// a dialog.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace callforge {

enum class FileDialogMode { Open, Save };

// When set, replaces the dialog: called with the mode and the Qt filter, returns the chosen path
// or an empty string for a cancelled dialog.
extern std::function<QString(FileDialogMode mode, const QString& filter)> FileDialogHook;

// "wave Files (*.wav)|*.wav|all file (*.*)|*.*||" as Qt writes a filter:
// "wave Files (*.wav);;all file (*)". Each description is kept as it stands, except that the
// every-file pattern "*.*" is written "*", the only spelling that lists names without a dot.
QString QtFilter(const char* pairedFilter);

// Asks for a file to read or write; an empty string when the operator cancels. pairedFilter is
// in the description|pattern|...|| form above (UTF-8).
QString ChooseOpenFile(QWidget* parent, const char* pairedFilter);
QString ChooseSaveFile(QWidget* parent, const char* pairedFilter,
                       const QString& defaultSuffix = {});

}  // namespace callforge
