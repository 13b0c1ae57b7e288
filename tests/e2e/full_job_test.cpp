// The whole program in real time against phones simulated by callforge-phonesim on
// pseudo-terminals, driven only through its widgets as an operator drives it: connect, upload
// the prompt, load the numbers, start, send a customer message during a call, wait for the end,
// export. What the program shows and writes is then held against the phones' own record of
// what happened (the tool's truth file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "e2e_app.h"
#include "engine/records.h"
#include "platform/gbk.h"
#include "ui/call_list_model.h"
#include "ui/callforge_program.h"
#include "ui/dialog_out_export.h"
#include "ui/file_dialog.h"
#include "ui/form_ctrl.h"
#include "ui/form_dev.h"
#include "ui/form_outbox.h"
#include "ui/main_frame.h"

namespace callforge::test {
namespace {

using phonesim::TruthRecord;

QString U(const char* text) {
  return QString::fromUtf8(text);
}

// One number of the list: what the far end does (a phonesim plan) and the result the list must
// end with.
struct Dial {
  const char* Number;
  const char* Plan;
  const char* Result;
};

constexpr char kSucceeded[] = "呼叫成功";
constexpr char kNoAnswer[] = "无应答";
constexpr char kFailed[] = "呼叫失败";
constexpr char kTalking[] = "通话中";
constexpr char kReadError[] = "!!!话机数据读取错误!!!";
constexpr char kRunning[] = "任务:\t运行中";
constexpr char kDone[] = "任务: 完成";

constexpr char kManagerNumber[] = "13912345678";
constexpr char kNoticeText[] = "Callforge job done";
// Chinese, so both messages go out as UCS2 PDUs.
constexpr char kCustomerText[] = "感谢您的接听，详情请回电。";

// The network reports ringing 2.5 s after the dial command at the earliest: the program listens
// for call states only from two seconds after it dials. Keys come at least three seconds apart
// and from talk second 3 on: the program takes a key only while it is not in the second that
// follows a prompt stop or an earlier key.
const std::vector<Dial> kFullJob = {
    {"13800000001", "answer,setup=2500,ring=1,talk=5,keys=1@3", kSucceeded},
    {"13800000002", "no-answer,setup=2500", kNoAnswer},
    {"13800000003", "no-carrier,setup=2500,ring=1", kFailed},
    {"13800000004", "answer,setup=2500,ring=1,talk=4", kSucceeded},
    {"13800000005", "unreachable", kFailed},
    {"13800000006", "answer,setup=2500,ring=1,talk=10,keys=9@3+#@7", kSucceeded},
    {"13800000007", "no-answer,setup=2500", kNoAnswer},
    {"13800000008", "answer,setup=2500,ring=2,talk=4", kSucceeded},
    {"13800000009", "answer,setup=2500,ring=1,talk=5,keys=*@3", kSucceeded},
};

bool IsFinal(const QString& status) {
  return status == U(kSucceeded) || status == U(kNoAnswer) || status == U(kFailed);
}

// Outcome of a call by what the simulated phone saw happen.
QString ResultOf(const TruthRecord& call) {
  if (call.Number("connect_ms") >= 0) return U(kSucceeded);
  if (call.Number("ring_ms") >= 0) return U(kNoAnswer);
  return U(kFailed);
}

// The sample data of a recording, after its 44-byte header has been checked.
QByteArray WaveData(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  const QByteArray wav = file.readAll();
  auto u32 = [&](int at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(wav[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(wav[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(wav[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(wav[at + 3])) << 24;
  };
  auto u16 = [&](int at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(wav[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(wav[at + 1])) << 8;
  };
  if (wav.size() < 44) {
    ADD_FAILURE() << path.toStdString() << ": " << wav.size() << " bytes, no header";
    return {};
  }
  const uint32_t size = static_cast<uint32_t>(wav.size());
  EXPECT_EQ(wav.left(4), "RIFF") << path.toStdString();
  EXPECT_EQ(u32(4), size - 8) << path.toStdString();
  EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ") << path.toStdString();
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);      // PCM
  EXPECT_EQ(u16(22), 1u);      // mono
  EXPECT_EQ(u32(24), 8000u);   // samples per second
  EXPECT_EQ(u32(28), 16000u);  // bytes per second
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.mid(36, 4), "data") << path.toStdString();
  EXPECT_EQ(u32(40), size - 44) << path.toStdString();
  return wav.mid(44);
}

QByteArray Bytes(const std::vector<uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    E2eApp();
    ASSERT_TRUE(work.isValid());
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    oldDir = cwd;
    std::free(cwd);
    // The program keeps its settings and recordings in its working directory.
    ASSERT_EQ(chdir(work.path().toLocal8Bit().constData()), 0);
    comDir = work.filePath("com");
    qputenv("CALLFORGE_COM_DIR", comDir.toLocal8Bit());
  }

  void TearDown() override {
    FileDialogHook = nullptr;
    program.reset();  // closes its ports before the phones go
    for (auto& tool : tools) tool->Stop();
    if (!oldDir.empty()) {
      EXPECT_EQ(chdir(oldDir.c_str()), 0);
    }
  }

  // devcfg.txt with short waits and both messages on.
  void WriteSettings(int maxTalking) {
    std::string text =
        "VoiceRecord=1\nRecordDelay=1\nReceiveDtmf=1\nCallPauseMin=1\nCallPauseMax=2\n"
        "MaxPdd=4\nMaxAlert=2\nMaxTalking=" +
        std::to_string(maxTalking) + "\n";
    for (int w = 0; w < 4; ++w) {
      const std::string i = std::to_string(w);
      text += "ScheduleEnable" + i + "=0\nScheduleStartHour" + i + "=0\nScheduleStartMinute" + i +
              "=0\nScheduleEndHour" + i + "=0\nScheduleEndMinute" + i + "=0\n";
    }
    text += "AddPrefix=\nNoticeSmsSendFlag=1\nNoticeSmsContent=" + std::string(kNoticeText) +
            "\nManagerNumber=" + kManagerNumber +
            "\nCustomerSmsContent=" + Utf8ToGbk(kCustomerText) + "\n";
    WriteFile("devcfg.txt", QByteArray::fromStdString(text));
  }

  void WriteFile(const QString& name, const QByteArray& bytes) {
    QFile file(work.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  QString WriteNumbers(const std::vector<Dial>& dials) {
    QByteArray text;
    for (const Dial& d : dials) text += QByteArray(d.Number) + "\n";
    WriteFile("numbers.txt", text);
    return work.filePath("numbers.txt");
  }

  // A short spoken prompt: 8 kHz, 16-bit mono, a header and 1500 samples of a falling tone.
  QString WritePrompt() {
    QByteArray data;
    for (int i = 0; i < 1500; ++i) {
      const int16_t v = static_cast<int16_t>((i * 37 % 200 - 100) * (1500 - i) / 10);
      data += static_cast<char>(v & 0xFF);
      data += static_cast<char>((v >> 8) & 0xFF);
    }
    auto le = [](uint32_t v, int n) {
      QByteArray b;
      for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
      return b;
    };
    prompt = "RIFF" + le(36 + data.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
             le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(data.size(), 4) + data;
    WriteFile("prompt.wav", prompt);
    return work.filePath("prompt.wav");
  }

  static QStringList PlanArgs(const std::vector<Dial>& dials) {
    QStringList args;
    for (const Dial& d : dials) args << "--number" << QString("%1=%2").arg(d.Number, d.Plan);
    return args;
  }

  PhoneSimTool& StartPhones(const QStringList& args, const QString& truthName) {
    tools.push_back(std::make_unique<PhoneSimTool>());
    EXPECT_TRUE(tools.back()->Start(QStringList{"--dir", comDir} + args, work.filePath(truthName)))
        << "callforge-phonesim did not start: " << tools.back()->StartOutput().toStdString();
    return *tools.back();
  }

  // As main() starts it, in this working directory.
  void StartProgram() {
    program = std::make_unique<CallforgeProgram>();
    ASSERT_TRUE(program->Start());
    // The window shows the outbound list afresh 10 ms after start-up; the operator starts after.
    ASSERT_TRUE(PumpUntil(
        [&] { return !Frame().CtrlForm->TimerActive(TimerFirstView) && Frame().OutboxView; },
        10000));
  }

  CMainFrame& Frame() { return *program->MainFrame(); }
  CCallforgeDoc& Doc() { return program->App().Doc(); }
  QString TaskPane() { return Frame().StatusPaneText(0); }

  // A button of the control bar.
  void Press(int id) { ASSERT_TRUE(ClickButton(Frame().CtrlForm, id)) << "button " << id; }

  // The outbound list as the operator sees it.
  QString Cell(int row, int column) {
    CallListModel* model = Frame().OutboxView->Model();
    return model->data(model->index(row, column)).toString();
  }
  int RowOf(const char* number) {
    for (uint32_t i = 0; i < Doc().OutCount; ++i)
      if (Cell(static_cast<int>(i), CallListModel::ColNumber) == number) return static_cast<int>(i);
    return -1;
  }

  // Connects the phones with the control bar's "联机": every phone found is ready and ticked.
  void Connect(int phones) {
    Press(CFormCtrl::IdConnect);
    ASSERT_EQ(Frame().CurrentNav, NavDevices);
    CFormDev& view = *Frame().DevView;
    ASSERT_EQ(view.RowCount(), phones);
    for (int row = 0; row < phones; ++row) {
      EXPECT_EQ(view.CellText(row, CFormDev::ColStatus), U("准备好")) << "row " << row;
      EXPECT_TRUE(view.RowTicked(row)) << "row " << row;
    }
  }

  // "上传号码" with the list chosen in the file dialog.
  void LoadNumbers(const std::vector<Dial>& dials) {
    const QString path = WriteNumbers(dials);
    FileDialogHook = [path](FileDialogMode, const QString&) { return path; };
    Press(CFormCtrl::IdUploadNumbers);
    FileDialogHook = nullptr;
    ASSERT_EQ(Frame().CurrentNav, NavOutbox);
    ASSERT_EQ(Frame().OutboxView->Model()->rowCount(), static_cast<int>(dials.size()));
    for (size_t i = 0; i < dials.size(); ++i)
      EXPECT_EQ(Cell(static_cast<int>(i), CallListModel::ColStatus), "--");
    // The job exists once the scheduler has seen the list; the status bar says so.
    ASSERT_TRUE(PumpUntil([&] { return TaskPane() == U("任务: 停止"); }, 10000))
        << TaskPane().toStdString();
  }

  // Numbers of the rows that show status, in list order.
  QStringList NumbersShowing(const char* status) {
    QStringList out;
    for (uint32_t i = 0; i < Doc().OutCount; ++i)
      if (Cell(static_cast<int>(i), CallListModel::ColStatus) == U(status))
        out << Cell(static_cast<int>(i), CallListModel::ColNumber);
    return out;
  }

  // Recordings of one number in the working directory.
  QStringList RecordingsOf(const QString& number) {
    return QDir(work.path()).entryList({"CallOut_" + number + "_*.wav"}, QDir::Files);
  }

  // Exports through the outbound view's "导出号码" with the given boxes ticked; the file's bytes.
  QByteArray Export(const std::vector<int>& boxes, const QString& name) {
    const QString path = work.filePath(name);
    std::unique_ptr<ModalAction> action(
        ModalAction::For<CDialogOutExport>([&](CDialogOutExport& dialog) {
          FileDialogHook = [path](FileDialogMode, const QString&) { return path; };
          EXPECT_TRUE(ClickButton(&dialog, CDialogOutExport::IdBrowse));
          FileDialogHook = nullptr;
          for (int id : boxes) EXPECT_TRUE(ClickCheckBox(&dialog, id)) << "box " << id;
          EXPECT_TRUE(ClickButton(&dialog, CDialogOutExport::IdExport));
          // A dialog the export left open would hold the test in its event loop.
          if (dialog.isVisible()) dialog.reject();
        }));
    EXPECT_TRUE(ClickButton(Frame().OutboxView, CFormOutbox::IdExport));
    EXPECT_TRUE(action->Done());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      ADD_FAILURE() << "no export file " << name.toStdString();
      return {};
    }
    return file.readAll();
  }

  QTemporaryDir work;
  std::string oldDir;
  QString comDir;
  QByteArray prompt;
  std::vector<std::unique_ptr<PhoneSimTool>> tools;
  std::unique_ptr<CallforgeProgram> program;
};

TEST_F(EndToEnd, AFullJobOnThreePhonesMatchesWhatThePhonesDid) {
  BoxAnswerer boxes;
  WriteSettings(30);
  const QString promptPath = WritePrompt();
  PhoneSimTool& phones =
      StartPhones(QStringList{"--ports", "3,4,7", "--plan", "answer,setup=2500,ring=1,talk=4"} +
                      PlanArgs(kFullJob),
                  "truth.txt");
  StartProgram();

  Connect(3);
  FileDialogHook = [promptPath](FileDialogMode, const QString&) { return promptPath; };
  Press(CFormCtrl::IdUploadVoice);
  FileDialogHook = nullptr;
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(Frame().DevView->CellText(row, CFormDev::ColStatus), U("上传成功")) << "row " << row;

  LoadNumbers(kFullJob);
  Press(CFormCtrl::IdStartJob);
  ASSERT_TRUE(PumpUntil([&] { return TaskPane() == U(kRunning); }, 10000))
      << TaskPane().toStdString();

  // "发送短信" while the long call is on: every call connected at that moment gets the message
  // when it ends.
  const int longCall = RowOf("13800000006");
  ASSERT_TRUE(
      PumpUntil([&] { return Cell(longCall, CallListModel::ColStatus) == U(kTalking); }, 120000));
  std::set<std::string> talkingAtPress;
  for (uint32_t i = 0; i < Doc().OutCount; ++i)
    if (Doc().OutRecord(i).Status == Talking) talkingAtPress.insert(Doc().OutRecord(i).Number);
  Press(CFormCtrl::IdSendSms);
  ASSERT_TRUE(talkingAtPress.count("13800000006"));

  ASSERT_TRUE(PumpUntil([&] { return TaskPane() == U(kDone); }, 180000))
      << "the job did not end: " << TaskPane().toStdString();
  Pump(1200);  // the list redraws every 500 ms
  EXPECT_TRUE(boxes.Texts.isEmpty()) << boxes.Texts.join('|').toStdString();
  const std::vector<TruthRecord> truth = phones.Truth();
  ASSERT_FALSE(truth.empty()) << "no truth file";

  // Every number was called once, and its row shows what happened on the phone: result, keys,
  // and for a connected call a recording of exactly the audio the phone streamed.
  std::map<std::string, TruthRecord> calls;
  for (const TruthRecord& call : OfKind(truth, "call")) {
    EXPECT_EQ(call.Text("dir"), "out");
    EXPECT_TRUE(calls.emplace(call.Text("number"), call).second)
        << call.Text("number") << " called twice";
  }
  ASSERT_EQ(calls.size(), kFullJob.size());
  for (size_t i = 0; i < kFullJob.size(); ++i) {
    const Dial& dial = kFullJob[i];
    SCOPED_TRACE(dial.Number);
    const int row = static_cast<int>(i);
    ASSERT_TRUE(calls.count(dial.Number));
    const TruthRecord& call = calls.at(dial.Number);
    EXPECT_EQ(ResultOf(call).toStdString(), dial.Result) << "the phone did not follow its plan";
    EXPECT_EQ(Cell(row, CallListModel::ColNumber).toStdString(), dial.Number);
    EXPECT_EQ(Cell(row, CallListModel::ColStatus).toStdString(), ResultOf(call).toStdString());
    EXPECT_EQ(Cell(row, CallListModel::ColKeys).toStdString(), call.Text("keys"));
    const QStringList recordings = RecordingsOf(dial.Number);
    if (ResultOf(call) == U(kSucceeded)) {
      ASSERT_EQ(recordings.size(), 1) << recordings.join(' ').toStdString();
      const QByteArray audio = Bytes(call.Bytes("audio"));
      const QByteArray recorded = WaveData(work.filePath(recordings[0]));
      EXPECT_GT(audio.size(), 0);
      EXPECT_TRUE(recorded == audio)
          << "the recording's " << recorded.size() << " bytes differ from the " << audio.size()
          << " bytes the phone streamed";
    } else {
      EXPECT_TRUE(recordings.isEmpty()) << recordings.join(' ').toStdString();
    }
  }

  // The notice went to the manager once; the customer message to each party on the line when
  // "发送短信" was pressed.
  std::multiset<std::string> customers;
  int notices = 0;
  for (const TruthRecord& sms : OfKind(truth, "sms")) {
    EXPECT_EQ(sms.Number("accepted"), 1) << sms.Text("error");
    if (sms.Text("number") == kManagerNumber) {
      ++notices;
      EXPECT_EQ(sms.Text("text"), kNoticeText);
    } else {
      customers.insert(sms.Text("number"));
      EXPECT_EQ(sms.Text("text"), kCustomerText) << "to " << sms.Text("number");
    }
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(customers, std::multiset<std::string>(talkingAtPress.begin(), talkingAtPress.end()));

  // Each phone holds the prompt file, byte for byte.
  for (unsigned port : {3u, 4u, 7u}) {
    const auto uploads = OfKind(truth, "upload", port);
    ASSERT_FALSE(uploads.empty()) << "COM" << port;
    const TruthRecord& upload = uploads.back();
    EXPECT_EQ(upload.Number("announced"), prompt.size()) << "COM" << port;
    const QByteArray stored = Bytes(upload.Bytes("bytes"));
    ASSERT_GE(stored.size(), prompt.size()) << "COM" << port;
    EXPECT_TRUE(stored.left(prompt.size()) == prompt) << "COM" << port;
    EXPECT_EQ(stored.mid(prompt.size()).count('\0'), stored.size() - prompt.size());
  }

  // Exports hold exactly the numbers of the ticked outcomes, in list order, CR LF each.
  struct Case {
    std::vector<int> Boxes;
    std::function<bool(const TruthRecord&)> Wanted;
  };
  const Case cases[] = {
      {{CDialogOutExport::IdConnected, CDialogOutExport::IdNoAnswer},
       [](const TruthRecord& c) { return ResultOf(c) != U(kFailed); }},
      {{CDialogOutExport::IdFailed, CDialogOutExport::IdKeys},
       [](const TruthRecord& c) { return ResultOf(c) == U(kFailed) || !c.Text("keys").empty(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string expected;
    for (const Dial& dial : kFullJob)
      if (c.Wanted(calls.at(dial.Number))) expected += std::string(dial.Number) + "\r\n";
    EXPECT_EQ(Export(c.Boxes, QString("export%1.txt").arg(++n)).toStdString(), expected)
        << "export " << n;
  }
  EXPECT_TRUE(boxes.Texts.isEmpty()) << boxes.Texts.join('|').toStdString();
}

// The phone on COM7 is unplugged in the middle of a call while the job runs. Its call is
// settled once its reads have failed for a second; the other two phones take the remaining
// numbers and the job ends.
const std::vector<Dial> kUnplugJob = {
    {"13800000011", "answer,setup=2500,ring=1,talk=4", kSucceeded},
    {"13800000012", "no-carrier,setup=2500,ring=1", kFailed},
    {"13800000013", "answer,setup=2500,ring=1,talk=forever", kSucceeded},
    {"13800000014", "answer,setup=2500,ring=1,talk=4,keys=4@3", kSucceeded},
    {"13800000015", "no-answer,setup=2500", kNoAnswer},
    {"13800000016", "answer,setup=2500,ring=1,talk=4", kSucceeded},
    {"13800000017", "unreachable", kFailed},
};

TEST_F(EndToEnd, APhoneUnpluggedMidCallIsReportedOnceAndNothingSettledIsLost) {
  BoxAnswerer boxes;
  WriteSettings(600);
  const QStringList plans =
      QStringList{"--plan", "answer,setup=2500,ring=1,talk=4"} + PlanArgs(kUnplugJob);
  PhoneSimTool& staying = StartPhones(QStringList{"--ports", "3,4"} + plans, "truth_stay.txt");
  // Twenty seconds from now: connecting and loading take a few seconds, and COM7 (slot 2) is
  // given the third number, connected some ten seconds after the start and never hung up.
  PhoneSimTool& unplugged =
      StartPhones(QStringList{"--ports", "7", "--fault", "7:vanish=20"} + plans, "truth_gone.txt");
  StartProgram();
  Connect(3);
  LoadNumbers(kUnplugJob);
  Press(CFormCtrl::IdStartJob);
  ASSERT_TRUE(PumpUntil([&] { return TaskPane() == U(kRunning); }, 10000));

  // The unplug shows as a failed read.
  ASSERT_TRUE(PumpUntil([&] { return !boxes.Texts.isEmpty(); }, 120000));
  ASSERT_EQ(boxes.Texts.front(), U(kReadError));
  ASSERT_EQ(TaskPane(), U(kRunning)) << "COM7 went before the job ran";
  const uint32_t handedOut = Doc().NextNumber;
  ASSERT_LT(handedOut, Doc().OutCount) << "no number was left when COM7 went";
  // What the operator sees settled at that moment, and the recordings made so far.
  std::map<int, QString> settled;
  std::map<int, QStringList> recordings;
  for (uint32_t i = 0; i < Doc().OutCount; ++i) {
    const int row = static_cast<int>(i);
    const QString status = Cell(row, CallListModel::ColStatus);
    if (!IsFinal(status)) continue;
    settled[row] = status;
    recordings[row] = RecordingsOf(Cell(row, CallListModel::ColNumber));
    if (status == U(kSucceeded)) {
      EXPECT_EQ(recordings[row].size(), 1) << "row " << row;
    }
  }

  // The window goes on: the navigation bar switches views.
  Pump(2000);
  ASSERT_TRUE(ClickButton(Frame().NavBar(), CmdShowDevices));
  EXPECT_EQ(Frame().CurrentNav, NavDevices);
  ASSERT_TRUE(ClickButton(Frame().NavBar(), CmdShowOutbox));
  EXPECT_EQ(Frame().CurrentNav, NavOutbox);

  // The lost phone's call was settled when its reads kept failing; the two phones that stay
  // call every other number, and the job ends by itself. Stopping it early would cut a call
  // still in progress on a staying phone.
  ASSERT_TRUE(PumpUntil([&] { return TaskPane() == U(kDone); }, 150000))
      << "the other phones did not finish the list: " << TaskPane().toStdString();
  const std::vector<TruthRecord> stayingCalls = OfKind(staying.Truth(), "call");
  Pump(1200);  // the list redraws every 500 ms

  // One report for the one phone: closing it does not bring it back while the fault lasts.
  EXPECT_EQ(boxes.Count(U(kReadError)), 1) << boxes.Texts.size() << " boxes";
  QStringList kinds = boxes.Texts;
  kinds.removeDuplicates();
  EXPECT_EQ(kinds, QStringList{U(kReadError)});

  // Nothing settled before the unplug changed or lost its recording.
  for (const auto& [row, status] : settled) {
    EXPECT_EQ(Cell(row, CallListModel::ColStatus).toStdString(), status.toStdString())
        << "row " << row;
    EXPECT_EQ(RecordingsOf(Cell(row, CallListModel::ColNumber)), recordings[row]) << "row " << row;
  }

  // Every row is settled. The numbers left at the unplug went to the staying phones, and each
  // row they called shows what happened there.
  std::map<std::string, TruthRecord> calls;
  for (const TruthRecord& call : stayingCalls) calls.emplace(call.Text("number"), call);
  for (size_t i = handedOut; i < kUnplugJob.size(); ++i)
    EXPECT_TRUE(calls.count(kUnplugJob[i].Number)) << kUnplugJob[i].Number << " not called";
  const std::vector<TruthRecord> lostCalls = OfKind(unplugged.Truth(), "call");
  for (size_t i = 0; i < kUnplugJob.size(); ++i) {
    const Dial& dial = kUnplugJob[i];
    SCOPED_TRACE(dial.Number);
    const int row = static_cast<int>(i);
    const QString status = Cell(row, CallListModel::ColStatus);
    EXPECT_TRUE(IsFinal(status)) << status.toStdString();
    const QStringList files = RecordingsOf(dial.Number);
    if (calls.count(dial.Number)) {
      const TruthRecord& call = calls.at(dial.Number);
      EXPECT_EQ(status.toStdString(), ResultOf(call).toStdString());
      EXPECT_EQ(Cell(row, CallListModel::ColKeys).toStdString(), call.Text("keys"));
      if (status == U(kSucceeded)) {
        ASSERT_EQ(files.size(), 1);
        const QByteArray recorded = WaveData(work.filePath(files[0]));
        EXPECT_TRUE(recorded == Bytes(call.Bytes("audio")))
            << "the recording's " << recorded.size() << " bytes differ from what was streamed";
      }
      continue;
    }
    // A call of the lost phone: its recording holds what arrived before the unplug, a start of
    // what the phone streamed.
    auto lost = std::find_if(lostCalls.begin(), lostCalls.end(),
                             [&](const TruthRecord& c) { return c.Text("number") == dial.Number; });
    ASSERT_NE(lost, lostCalls.end()) << "never called";
    if (status == U(kSucceeded)) {
      ASSERT_EQ(files.size(), 1);
      const QByteArray audio = Bytes(lost->Bytes("audio"));
      const QByteArray recorded = WaveData(work.filePath(files[0]));
      EXPECT_GT(recorded.size(), 0);
      EXPECT_TRUE(audio.startsWith(recorded))
          << recorded.size() << " bytes recorded of " << audio.size() << " streamed";
    }
  }
}

}  // namespace
}  // namespace callforge::test
