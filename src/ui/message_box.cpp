#include "ui/message_box.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>

namespace callforge {

void ShowMessage(QWidget* parent, const QString& text) {
  // On the heap and watched: the engine's timers run beneath the box and may rebuild the view
  // that asked for it, which would take a stack-held child box down with it.
  QPointer<QMessageBox> box =
      new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kAppTitle), text, QMessageBox::Ok,
                      parent ? parent->window() : nullptr);
  box->setTextFormat(Qt::PlainText);
  box->exec();
  delete box.data();
}

bool AskYesNo(QWidget* parent, const QString& text, const QString& details) {
  QPointer<QMessageBox> box =
      new QMessageBox(QMessageBox::Question, QString::fromUtf8(kAppTitle), text,
                      QMessageBox::Yes | QMessageBox::No, parent ? parent->window() : nullptr);
  box->setTextFormat(Qt::PlainText);
  if (!details.isEmpty()) {
    box->setInformativeText(details);
    // Facts may hold a file's name: shown as written, never as markup.
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
      label->setTextFormat(Qt::PlainText);
  }
  box->setDefaultButton(QMessageBox::Yes);
  const int answer = box->exec();
  delete box.data();
  return answer == QMessageBox::Yes;
}

}  // namespace callforge
