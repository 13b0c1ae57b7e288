// What the end-to-end tests need around the real program: the one QApplication (offscreen
// unless a platform is set), pumping the event loop in real time, an operator that answers
// message boxes and clicks controls found by their ids, and simulated phones run by the
// callforge-phonesim tool.
#pragma once

#include <sys/types.h>

#include <QApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "phonesim/truth_file.h"

namespace callforge::test {

QApplication& E2eApp();

// Processes events for about ms milliseconds of real time.
void Pump(int ms);
// Processes events until done() holds or timeoutMs pass; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);

// While alive, closes every modal QMessageBox shortly after it opens, as an operator pressing
// OK, and keeps each box's text.
class BoxAnswerer : public QObject {
 public:
  BoxAnswerer();
  int Count(const QString& text) const { return static_cast<int>(Texts.count(text)); }
  QStringList Texts;

 private:
  QTimer timer_;
};

// Clicks the button (push or tool button) whose object name is id, somewhere under root, with
// the mouse. False when there is no such button or it is hidden or disabled (a click would do
// nothing).
bool ClickButton(QWidget* root, int id);
// Clicks the check box of that id on its indicator.
bool ClickCheckBox(QWidget* root, int id);

// Runs act once on the first modal dialog of type T that opens while this object lives (the
// code that opens it blocks in the dialog's own event loop).
class ModalAction : public QObject {
 public:
  template <class T>
  static ModalAction* For(std::function<void(T&)> act) {
    return new ModalAction([act](QWidget* w) {
      T* dialog = qobject_cast<T*>(w);
      if (!dialog) return false;
      act(*dialog);
      return true;
    });
  }
  bool Done() const { return done_; }

 private:
  explicit ModalAction(std::function<bool(QWidget*)> tryAct);
  std::function<bool(QWidget*)> tryAct_;
  QTimer timer_;
  bool done_ = false;
};

// One callforge-phonesim process: its phones stay on their pseudo-terminals until Stop.
class PhoneSimTool {
 public:
  ~PhoneSimTool();
  // Starts the tool with args plus "--truth truthFile" and waits until its links exist.
  bool Start(const QStringList& args, const QString& truthFile);
  // The ground truth as of now (the tool writes it on SIGUSR1).
  std::vector<phonesim::TruthRecord> Truth();
  void Stop();
  // What the tool printed while starting (its links, or why it could not start).
  const QString& StartOutput() const { return startOutput_; }

 private:
  QProcess process_;
  QString truthFile_;
  QString startOutput_;
};

// The records of one kind, and of one port when port is not 0.
std::vector<phonesim::TruthRecord> OfKind(const std::vector<phonesim::TruthRecord>& truth,
                                          const std::string& kind, unsigned port = 0);

}  // namespace callforge::test
