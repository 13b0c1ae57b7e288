// Qt support for the window tests: the one QApplication (offscreen unless a platform is set),
// and an answerer for the modal message boxes the code under test opens.
#pragma once

#include <QAbstractItemModel>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace callforge::test {

// The test program's QApplication, created on first use (also by the global test environment).
QApplication& App();

// Processes pending events for about ms milliseconds of real time.
void Pump(int ms);

// While alive, closes every modal QMessageBox shortly after it opens and keeps its text and
// caption. Other modal dialogs (progress dialogs) are left alone.
class MessageAnswerer : public QObject {
 public:
  explicit MessageAnswerer(int pollMs = 5);
  QStringList Texts;
  QStringList Captions;

 private:
  void Poll();
  QTimer timer_;
};

// The texts of one row of a list model, column by column, as the list shows them.
inline QStringList ModelRow(const QAbstractItemModel& model, int row) {
  QStringList cells;
  for (int c = 0; c < model.columnCount(); ++c) cells << model.index(row, c).data().toString();
  return cells;
}

}  // namespace callforge::test
