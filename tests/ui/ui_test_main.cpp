// Every window test runs with one QApplication. test_ui links gtest_main, so the application is
// made by a test environment registered before main runs, and lazily by App() for helpers that
// need it earlier.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>

#include "ui/ui_test_app.h"

namespace callforge::test {

QApplication& App() {
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Lives until the process ends: widgets of a failed test may still refer to it.
    return new QApplication(argc, argv);
  }();
  return *app;
}

void Pump(int ms) {
  App();
  QElapsedTimer clock;
  clock.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (clock.elapsed() < ms);
}

MessageAnswerer::MessageAnswerer(int pollMs) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
  timer_.start(pollMs);
}

void MessageAnswerer::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) return;
  Texts << box->text();
  Captions << box->windowTitle();
  box->done(QMessageBox::Ok);
}

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { App(); }
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

}  // namespace callforge::test
