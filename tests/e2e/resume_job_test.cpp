// A job cut short by SIGKILL and taken up again. The first run of the program is a child
// process (this test program again, running only the child part below), killed without warning
// in the middle of the job; the second runs here, loads the same list, answers the question to
// continue with Yes and runs the job to its end. The phones, in one callforge-phonesim process,
// outlive the kill and tell what really happened.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "e2e_app.h"
#include "engine/records.h"
#include "records/job_list.h"
#include "ui/call_list_model.h"
#include "ui/callforge_program.h"
#include "ui/file_dialog.h"
#include "ui/form_ctrl.h"
#include "ui/form_dev.h"
#include "ui/form_outbox.h"
#include "ui/main_frame.h"

namespace callforge::test {
namespace {

using phonesim::TruthRecord;

constexpr char kChildDir[] = "CALLFORGE_E2E_RESUME_CHILD";

QString U(const char* text) {
  return QString::fromUtf8(text);
}

// Calls that end by themselves: a call in progress at the kill still ends on the phone.
const std::vector<std::pair<const char*, const char*>> kList = {
    {"13900000001", "answer,setup=2500,ring=1,talk=4,keys=3@3"},
    {"13900000002", "no-carrier,setup=2500,ring=1"},
    {"13900000003", "answer,setup=2500,ring=1,talk=5"},
    {"13900000004", "answer,setup=2500,ring=1,talk=3"},
    {"13900000005", "no-carrier,setup=2500,ring=2"},
    {"13900000006", "answer,setup=2500,ring=1,talk=4,keys=8@3"},
    {"13900000007", "answer,setup=2500,ring=1,talk=3"},
    {"13900000008", "no-carrier,setup=2500,ring=1"},
    {"13900000009", "answer,setup=2500,ring=1,talk=4"},
    {"13900000010", "answer,setup=2500,ring=1,talk=3"},
};

QString ResultOf(const TruthRecord& call) {
  if (call.Number("connect_ms") >= 0) return U("呼叫成功");
  if (call.Number("ring_ms") >= 0) return U("无应答");
  return U("呼叫失败");
}

// The program in this process's working directory, driven through its widgets.
class Operator {
 public:
  void Start() {
    program = std::make_unique<CallforgeProgram>();
    ASSERT_TRUE(program->Start());
    ASSERT_TRUE(PumpUntil(
        [&] { return !Frame().CtrlForm->TimerActive(TimerFirstView) && Frame().OutboxView; },
        10000));
  }
  CMainFrame& Frame() { return *program->MainFrame(); }
  CCallforgeDoc& Doc() { return program->App().Doc(); }
  QString TaskPane() { return Frame().StatusPaneText(0); }
  void Press(int id) { ASSERT_TRUE(ClickButton(Frame().CtrlForm, id)) << "button " << id; }
  void Connect(int phones) {
    Press(CFormCtrl::IdConnect);
    ASSERT_EQ(Frame().DevView->RowCount(), phones);
  }
  void Load(const QString& path) {
    FileDialogHook = [path](FileDialogMode, const QString&) { return path; };
    Press(CFormCtrl::IdUploadNumbers);
    FileDialogHook = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return TaskPane() == U("任务: 停止"); }, 10000))
        << TaskPane().toStdString();
  }
  QString Cell(int row, int column) {
    CallListModel* model = Frame().OutboxView->Model();
    return model->data(model->index(row, column)).toString();
  }

  std::unique_ptr<CallforgeProgram> program;
};

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// One number from a query on the journal (read alongside the program, as any tool may).
int64_t JournalCount(const QString& db, const char* sql) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.toLocal8Bit().constData(), &h, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(h, 1000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

std::set<std::string> JournalNumbers(const QString& db, const char* sql) {
  std::set<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.toLocal8Bit().constData(), &h, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK)
      while (sqlite3_step(s) == SQLITE_ROW)
        out.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return out;
}

// The first run, in the child: connect, load, start, and go on until killed.
TEST(ResumeChild, RunsTheJobUntilKilled) {
  const QByteArray dir = qgetenv(kChildDir);
  if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of AJobKilledMidwayIsTakenUpAgain";
  ASSERT_EQ(chdir(dir.constData()), 0);
  BoxAnswerer boxes;
  Operator op;
  op.Start();
  op.Connect(2);
  op.Load(QString::fromLocal8Bit(dir) + "/numbers.txt");
  op.Press(CFormCtrl::IdStartJob);
  Pump(240000);
  ADD_FAILURE() << "not killed";
}

TEST(ResumeAfterKill, AJobKilledMidwayIsTakenUpAgain) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string oldDir = cwd;
  std::free(cwd);
  struct Back {
    const std::string& Dir;
    ~Back() { EXPECT_EQ(chdir(Dir.c_str()), 0); }
  } back{oldDir};
  const QString comDir = work.filePath("com");
  qputenv("CALLFORGE_COM_DIR", comDir.toLocal8Bit());
  std::string settings =
      "VoiceRecord=1\nRecordDelay=1\nReceiveDtmf=1\nCallPauseMin=1\nCallPauseMax=2\n"
      "MaxPdd=4\nMaxAlert=3\nMaxTalking=30\n";
  for (int w = 0; w < 4; ++w) {
    const std::string i = std::to_string(w);
    settings += "ScheduleEnable" + i + "=0\nScheduleStartHour" + i + "=0\nScheduleStartMinute" + i +
                "=0\nScheduleEndHour" + i + "=0\nScheduleEndMinute" + i + "=0\n";
  }
  settings +=
      "AddPrefix=\nNoticeSmsSendFlag=0\nNoticeSmsContent=\nManagerNumber=\n"
      "CustomerSmsContent=\n";
  WriteFile(work.filePath("devcfg.txt"), QByteArray::fromStdString(settings));
  QByteArray numbers;
  QStringList plans{"--dir", comDir, "--ports", "3,4", "--plan", "no-carrier,setup=2500"};
  for (const auto& [number, plan] : kList) {
    numbers += QByteArray(number) + "\n";
    plans << "--number" << QString("%1=%2").arg(number, plan);
  }
  WriteFile(work.filePath("numbers.txt"), numbers);
  PhoneSimTool phones;
  ASSERT_TRUE(phones.Start(plans, work.filePath("truth.txt")))
      << phones.StartOutput().toStdString();

  // First run: killed once some rows are settled and a call is under way.
  const QString db = work.filePath("callforge.db");
  QProcess child;
  child.setProgram(QCoreApplication::applicationFilePath());
  child.setArguments({"--gtest_filter=ResumeChild.*"});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kChildDir, work.path());
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.start();
  ASSERT_TRUE(child.waitForStarted(10000));
  const bool midway = PumpUntil(
      [&] {
        return JournalCount(db, "SELECT count(*) FROM calls WHERE ended IS NOT NULL") >= 3 &&
               JournalCount(db, "SELECT count(*) FROM calls WHERE ended IS NULL") >= 1;
      },
      120000);
  ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
  ASSERT_TRUE(child.waitForFinished(10000));
  ASSERT_TRUE(midway) << "the job never got half-way";
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
  const std::set<std::string> inProgress =
      JournalNumbers(db, "SELECT number FROM calls WHERE ended IS NULL");
  const int64_t settledFirst =
      JournalCount(db, "SELECT count(*) FROM calls WHERE ended IS NOT NULL");
  ASSERT_FALSE(inProgress.empty());
  // The calls cut off end on the phones by themselves before the second run connects.
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (const TruthRecord& call : OfKind(phones.Truth(), "call"))
          if (call.Number("end_ms") < 0) return false;
        return true;
      },
      30000));

  // Second run: the same list, "continue" answered with Yes.
  ASSERT_EQ(chdir(work.path().toLocal8Bit().constData()), 0);
  Operator op;
  op.Start();
  op.Connect(2);
  QStringList questions;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    questions << box->text();
    box->done(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
  });
  answer.start(5);
  op.Load(work.filePath("numbers.txt"));
  ASSERT_EQ(questions, QStringList{U(kResumeQuestion)});
  EXPECT_EQ(op.Doc().CompletedCount, static_cast<uint32_t>(settledFirst));
  Pump(600);  // the list shows the settled rows again
  int shown = 0;
  for (uint32_t i = 0; i < op.Doc().OutCount; ++i)
    if (op.Cell(static_cast<int>(i), CallListModel::ColStatus) != "--") ++shown;
  EXPECT_EQ(shown, settledFirst);

  op.Press(CFormCtrl::IdStartJob);
  ASSERT_TRUE(PumpUntil([&] { return op.TaskPane() == U("任务: 完成"); }, 180000))
      << op.TaskPane().toStdString();
  Pump(1200);
  EXPECT_EQ(questions.size(), 1) << questions.join('|').toStdString();

  // Over the two runs each number was dialled once, those cut off twice; each row ends with
  // the outcome of its number's last call on the phones.
  std::map<std::string, std::vector<TruthRecord>> calls;
  for (const TruthRecord& call : OfKind(phones.Truth(), "call"))
    calls[call.Text("number")].push_back(call);
  for (size_t i = 0; i < kList.size(); ++i) {
    const std::string number = kList[i].first;
    SCOPED_TRACE(number);
    ASSERT_TRUE(calls.count(number));
    EXPECT_EQ(calls[number].size(), inProgress.count(number) ? 2u : 1u);
    EXPECT_EQ(op.Cell(static_cast<int>(i), CallListModel::ColNumber).toStdString(), number);
    EXPECT_EQ(op.Cell(static_cast<int>(i), CallListModel::ColStatus).toStdString(),
              ResultOf(calls[number].back()).toStdString());
    EXPECT_EQ(op.Cell(static_cast<int>(i), CallListModel::ColKeys).toStdString(),
              calls[number].back().Text("keys"));
  }
  // The journal says which calls were cut off, and holds every row settled once per call.
  EXPECT_EQ(JournalNumbers(db, "SELECT number FROM calls WHERE interrupted = 1"), inProgress);
  EXPECT_EQ(JournalCount(db, "SELECT count(DISTINCT row) FROM calls WHERE ended IS NOT NULL"),
            static_cast<int64_t>(kList.size()));
  EXPECT_EQ(JournalCount(db, "SELECT count(*) FROM jobs WHERE finished IS NOT NULL"), 1);
  op.program.reset();
  phones.Stop();
}

}  // namespace
}  // namespace callforge::test
