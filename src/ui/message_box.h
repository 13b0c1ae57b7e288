// The program's one message box: modal, an OK button, captioned "Callforge".
#pragma once

#include <QString>
#include <QWidget>

namespace callforge {

// Caption of every message box the program shows.
inline constexpr const char* kAppTitle = "Callforge";

// Shows text in a modal box with an OK button and waits until it is closed. Timers keep running
// beneath it (the box runs its own event loop).
void ShowMessage(QWidget* parent, const QString& text);

// Asks a question in the same box with Yes and No buttons; true for Yes. details (plain text,
// may be empty) are shown under the question.
bool AskYesNo(QWidget* parent, const QString& text, const QString& details = {});

}  // namespace callforge
