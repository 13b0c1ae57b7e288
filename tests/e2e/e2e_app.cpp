/*
 * Test scaffolding around one process-wide QApplication. Waiting is done by PumpUntil, which spins
 * a local event loop and re-checks a condition every 10 ms. BoxAnswerer and ModalAction each poll
 * the active modal widget every 5 ms from their own timers, so they act from inside the nested
 * loops that message boxes and dialogs run. PhoneSimTool starts the simulator process, waits for
 * its ready line and reads its truth file on request.
 */
#include "e2e_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QStyleOptionButton>
#include <QTest>
#include <csignal>

namespace callforge::test {

QApplication& E2eApp() {
  // Static because QApplication keeps referring to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "test_e2e";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // A QT_QPA_PLATFORM already set is left alone, so a real display can be used.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Lives until the process ends: widgets of a failed test may still refer to it.
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  E2eApp();
  if (done()) return true;
  // Sleeps in the event loop between looks, so the program and the phones get the processor.
  QEventLoop loop;
  QElapsedTimer clock;
  clock.start();
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    // The timeout is checked only on a look, so a wait can run up to about 10 ms past timeoutMs.
    if (done() || clock.elapsed() >= timeoutMs) loop.quit();
  });
  look.start(10);
  loop.exec();
  return done();
}

void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

BoxAnswerer::BoxAnswerer() {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    Texts << box->text();
    // Answers Ok whatever buttons the box offers.
    box->done(QMessageBox::Ok);
  });
  timer_.start(5);
}

bool ClickButton(QWidget* root, int id) {
  // Controls are found by object name, which is the id in decimal.
  auto* button = root ? root->findChild<QAbstractButton*>(QString::number(id)) : nullptr;
  if (!button || !button->isVisible() || !button->isEnabled()) return false;
  QTest::mouseClick(button, Qt::LeftButton);
  return true;
}

bool ClickCheckBox(QWidget* root, int id) {
  auto* box = root ? root->findChild<QCheckBox*>(QString::number(id)) : nullptr;
  if (!box || !box->isVisible() || !box->isEnabled()) return false;
  QStyleOptionButton option;
  option.initFrom(box);
  // The click lands on the indicator's centre as the style places it, not on the widget's centre.
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
  return true;
}

ModalAction::ModalAction(std::function<bool(QWidget*)> tryAct) : tryAct_(std::move(tryAct)) {
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    QWidget* modal = QApplication::activeModalWidget();
    if (done_ || !modal || !modal->isVisible()) return;
    // Acting may open further modal loops (a file dialog, a message box): act only once.
    done_ = true;
    timer_.stop();
    // When the modal widget is not of the wanted type, tryAct_ gives false and the timer is
    // re-armed for the next one.
    if (!tryAct_(modal)) {
      done_ = false;
      timer_.start(5);
    }
  });
  timer_.start(5);
}

PhoneSimTool::~PhoneSimTool() {
  Stop();
}

bool PhoneSimTool::Start(const QStringList& args, const QString& truthFile) {
  truthFile_ = truthFile;
  process_.setProgram(CALLFORGE_PHONESIM);
  process_.setArguments(args + QStringList{"--truth", truthFile});
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start();
  if (!process_.waitForStarted(10000)) return false;
  // The tool says "ready" once every link is in place.
  PumpUntil(
      [&] {
        // Reads in 5 ms slices and stops early if the process exits; the ready line alone then
        // decides the result.
        process_.waitForReadyRead(5);
        startOutput_ += QString::fromUtf8(process_.readAll());
        return startOutput_.contains("ready\n") || process_.state() != QProcess::Running;
      },
      20000);
  return startOutput_.contains("ready\n");
}

std::vector<phonesim::TruthRecord> PhoneSimTool::Truth() {
  // The old file is removed first, so only a file written after this signal is read.
  QFile::remove(truthFile_);
  // A stopped process gives an empty list, as do a timeout and a file that cannot be opened.
  if (process_.state() != QProcess::Running) return {};
  ::kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
  // The tool writes a temporary file and renames it: once the name exists it is complete.
  if (!PumpUntil([&] { return QFile::exists(truthFile_); }, 20000)) return {};
  QFile file(truthFile_);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray text = file.readAll();
  return phonesim::ReadTruthText(std::string_view(text.constData(), text.size()));
}

void PhoneSimTool::Stop() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(10000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

std::vector<phonesim::TruthRecord> OfKind(const std::vector<phonesim::TruthRecord>& truth,
                                          const std::string& kind, unsigned port) {
  std::vector<phonesim::TruthRecord> out;
  for (const auto& record : truth)
    if (record.Kind == kind && (port == 0 || record.Number("port") == static_cast<int64_t>(port)))
      out.push_back(record);
  return out;
}

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { E2eApp(); }
};

// Registered during static initialisation, so the application exists before any test runs.
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

}  // namespace callforge::test
