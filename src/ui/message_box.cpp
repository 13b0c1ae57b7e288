#include "ui/message_box.h"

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

}  // namespace callforge
