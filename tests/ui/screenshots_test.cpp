// Not a test: with CALLFORGE_SCREENSHOT_DIR set (scripts/screenshots sets it), writes a PNG of
// every view, the control bar and every dialog into that folder, so that the program can be
// looked at without running it. Without the variable it is skipped.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdio>
#include <random>

#include "records/journal.h"
#include "ui/dialog_history.h"
#include "ui/dialog_in_export.h"
#include "ui/dialog_out_export.h"
#include "ui/file_dialog.h"
#include "ui/form_dev.h"
#include "ui/form_fleet.h"
#include "ui/form_setting.h"
#include "ui/popup_dialogs.h"
#include "ui/progress_dialogs.h"
#include "ui/ui_rig.h"

namespace callforge::test {
namespace {

// Writes a widget picture per call and counts them. A failed save stops only the current Shoot,
// because ASSERT returns from this helper, not from the calling test.
class Shooter {
 public:
  explicit Shooter(QString dir) : dir_(std::move(dir)) { QDir().mkpath(dir_); }

  void Shoot(QWidget& widget, const char* name) {
    if (!widget.isVisible()) widget.show();
    // Lets the widget lay out and paint before it is grabbed.
    Pump(30);
    const QString path = dir_ + "/" + name + ".png";
    ASSERT_TRUE(widget.grab().save(path)) << path.toStdString();
    ++written_;
  }
  int Written() const { return written_; }

 private:
  QString dir_;
  int written_ = 0;
};

// A campaign of 100,000 numbers worked for a day and a half by eight stations of three phones:
// calls from 9 to 21 o'clock with a lunch break, one station silent, one stopped.
fleet::DashboardFigures SimulatedCampaign() {
  fleet::DashboardFigures f;
  f.Campaign.Id = 3;
  f.Campaign.ListName = "客户名单-十二月.txt";
  f.Campaign.Numbers = 100000;
  f.Campaign.Started = "2026-12-16 10:41";
  f.ServerNow = "2026-12-17 10:32:05";
  f.FirstBucket = "2026-12-16 10:40";
  std::mt19937 rng(18);
  uint64_t settledBefore = 31412, today = 0;
  for (int i = 0; i < 144; ++i) {
    // 144 ten-minute buckets cover a day, starting at minute 640 (10:40) and wrapping at 1440.
    // Bucket 80 lands on minute 1440 mod 1440 = 0, midnight, which is why today counts from i =
    // 80.
    const int minute = (10 * 60 + 40 + 10 * i) % (24 * 60);
    const int hour = minute / 60;
    // Working hours are 9 to 21 o'clock, except the 12 o'clock hour; busy buckets get 205 to 254
    // calls.
    const bool working = hour >= 9 && hour < 21 && hour != 12;
    uint32_t calls = working ? 205 + rng() % 50 : 0;
    if (working && (hour == 9 || hour == 13) && minute % 60 < 20) calls /= 2;  // starting up
    if (i == 143) calls = calls * 2 / 10;  // the running ten minutes, two of them gone
    f.Per10Min.push_back(calls);
    if (i >= 80) today += calls;  // since midnight
  }
  uint64_t window = 0;
  for (uint32_t calls : f.Per10Min) window += calls;
  const uint64_t settled = settledBefore + window;
  f.ByState[fleet::Settled] = settled;
  f.ByState[fleet::Claimed] = 4;
  f.ByState[fleet::Dialling] = 18;
  // The four states add up to the list size: 22 is the 4 claimed plus the 18 dialling.
  f.ByState[fleet::Ready] = f.Campaign.Numbers - settled - 22;
  f.Succeeded = settled * 31 / 100;
  f.Failed = settled * 8 / 100;
  // No-answer takes the remainder, so the three outcomes add up exactly to settled.
  f.NoAnswer = settled - f.Succeeded - f.Failed;
  f.PerMinute = 22.7;
  // The numbers left, divided by calls per minute, times 60 seconds.
  f.SecondsLeft = static_cast<int64_t>((f.Campaign.Numbers - settled) / f.PerMinute * 60);
  const char* names[] = {"pc-01:/home/op/calls", "pc-02:/home/op/calls", "pc-03:/home/op/calls",
                         "pc-04:/srv/callforge",  "pc-05:/srv/callforge",  "pc-06:/home/li/外呼",
                         "pc-07:/home/li/外呼",   "pc-08:/home/wang/jobs"};
  for (int s = 0; s < 8; ++s) {
    fleet::DashboardStation st;
    st.Id = s + 1;
    st.Name = names[s];
    // Station index 6 has two phones; the others have three.
    st.Phones = s == 6 ? "COM3,COM4" : "COM3,COM4,COM7";
    st.SilentSeconds = 1 + rng() % 9;
    st.CallsToday = today / 8 + rng() % 40;
    st.AnsweredToday = st.CallsToday * (26 + rng() % 10) / 100;
    if (s == 4) {  // gone quiet: its numbers go back to the others
      st.Silent = true;
      st.SilentSeconds = 95;
      st.CallsToday = st.CallsToday * 3 / 4;
      st.AnsweredToday = st.AnsweredToday * 3 / 4;
    }
    if (s == 7) {  // stopped its job this morning
      st.Left = true;
      st.SilentSeconds = 3;
      st.CallsToday /= 3;
      st.AnsweredToday /= 3;
    }
    char at[32];
    // The server clock stands at 32 min 5 s past the hour, that is 1925 s. The last heartbeat is
    // SilentSeconds earlier: 95 silent seconds give 1830 s, shown as 30:30.
    std::snprintf(at, sizeof at, "2026-12-17 10:%02d:%02d",
                  static_cast<int>((32 * 60 + 5 - st.SilentSeconds) / 60 % 60),
                  static_cast<int>((32 * 60 + 5 - st.SilentSeconds) % 60));
    st.LastHeartbeat = at;
    f.Stations.push_back(st);
  }
  // The fleet's campaigns, newest first: this one at work, the list of last month called again.
  auto campaign = [](int64_t id, const char* list, const char* started, uint32_t numbers,
                     const char* finishedAt, uint32_t live) {
    fleet::CampaignInfo c;
    c.Id = id;
    c.ListName = list;
    c.Started = started;
    c.Numbers = numbers;
    c.FinishedAt = finishedAt;
    // A campaign counts as finished when it has a finish time.
    c.Finished = *finishedAt != '\0';
    c.LiveStations = live;
    return c;
  };
  f.Campaigns = {campaign(3, "客户名单-十二月.txt", "2026-12-16 10:41", 100000, "", 7),
                 campaign(2, "客户名单-十一月.txt", "2026-12-02 09:05", 20000, "2026-12-03 17:48", 0),
                 campaign(1, "客户名单-十一月.txt", "2026-11-18 09:12", 20000, "2026-11-19 16:20", 0)};
  return f;
}

TEST(Screenshots, WriteEveryWindow) {
  const QString dir = qEnvironmentVariable("CALLFORGE_SCREENSHOT_DIR");
  // Without the variable the test is reported skipped, not failed.
  if (dir.isEmpty()) GTEST_SKIP() << "set CALLFORGE_SCREENSHOT_DIR to write the pictures";
  Shooter shooter(dir);

  UiRig rig{3, 7};
  rig.ports.AddOccupiedPort(9);
  rig.AdvanceMs(20);
  CMainFrame& frame = rig.Frame();

  // A short number list, so the outbound view has rows.
  const QString list = QDir::temp().filePath("callforge-screens-numbers.txt");
  {
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("13800138000\n13900139000\n13700137000\n");
  }
  // Every file dialog gets this list until the hook is cleared below.
  FileDialogHook = [&](FileDialogMode, const QString&) { return list; };
  MessageAnswerer answerer;
  rig.Ctrl().OnCommand(CFormCtrl::IdUploadNumbers);
  // One second lets the outbound view show the loaded rows before the picture.
  rig.AdvanceSeconds(1);
  shooter.Shoot(frame, "main_outbox");
  shooter.Shoot(*frame.CtrlForm, "control_bar");
  shooter.Shoot(*frame.NavBar()->parentWidget(), "navigation_bar");

  frame.SwitchView(CmdShowIncoming);
  shooter.Shoot(frame, "main_incoming");
  frame.SwitchView(CmdShowSettings);
  shooter.Shoot(frame, "main_settings");
  // The whole form, also the part the pane scrolls away.
  shooter.Shoot(*frame.SettingView->Form(), "form_settings");
  // The pages of callforge.toml (none here: every default).
  frame.SettingView->ShowPage(CFormSetting::PageSims);
  shooter.Shoot(frame, "main_settings_sims");
  frame.SettingView->ShowPage(CFormSetting::PageRules);
  shooter.Shoot(frame, "main_settings_rules");

  {
    auto drive = rig.Drive(100);
    rig.Ctrl().OnCommand(CFormCtrl::IdConnect);
  }
  shooter.Shoot(frame, "main_devices");
  FileDialogHook = nullptr;

  CDilogCheckDev check(&frame);
  check.show();
  // Seven ticks leave the bar mid-sweep.
  for (int i = 0; i < 7; ++i) check.OnTimerTick();
  shooter.Shoot(check, "dialog_check_dev");
  CDialogUploadVoice upload(&frame);
  upload.show();
  uint8_t busy = UploadingVoice;
  upload.WatchedTask = &busy;
  // 305 ticks give a bar of 55 and an elapsed 01:01, as the progress tests work out.
  for (int i = 0; i < 305; ++i) upload.OnTimerTick();
  shooter.Shoot(upload, "dialog_upload_voice");

  CDialogPopNum pop(&frame);
  pop.NumberText = "13800138000";
  pop.ShowFields();
  shooter.Shoot(pop, "dialog_pop_num");
  cDialogSmsResult sms(&frame);
  sms.SentToText = "13800138000";
  sms.ContentText = QString::fromUtf8("感谢您的接听, 详情请回复短信。");
  sms.ResultText = "OK";
  sms.ShowFields();
  shooter.Shoot(sms, "dialog_sms_result");
  CAboutDlg about(&frame);
  shooter.Shoot(about, "dialog_about");

  CDialogOutExport outExport(rig.Doc(), &frame);
  shooter.Shoot(outExport, "dialog_out_export");
  CDialogInExport inExport(rig.Doc(), &frame);
  shooter.Shoot(inExport, "dialog_in_export");

  // The history of a simulated campaign: three lists called over four days between 8 and 20
  // o'clock, people answering more often mid-morning and early evening; nobody called at noon.
  QTemporaryDir journalDir;
  Journal journal;
  ASSERT_TRUE(
      journal.Open(journalDir.filePath(kJournalFileName).toLocal8Bit().constData(), nullptr));
  std::mt19937 rng(19);
  const double answerRate[24] = {0,    0,    0,    0,    0,    0,    0,    0,
                                 0.22, 0.41, 0.48, 0.37, 0,    0.18, 0.26, 0.31,
                                 0.29, 0.24, 0.35, 0.52, 0.44, 0,    0,    0};
  const char* lists[] = {"客户名单-三月.txt", "new-leads.txt", "回访-第二批.txt"};
  for (int job = 0; job < 3; ++job) {
    const CallTime created{2024, 3, static_cast<uint8_t>(4 + job), 8, 0, 0};
    // Each job's creation moves forward one day.
    journal.BeginJob(lists[job], lists[job], 300, rig.Doc().Settings, created);
    const uint32_t calls = job == 2 ? 180 : 300;
    for (uint32_t row = 0; row < calls; ++row) {
      uint8_t hour = static_cast<uint8_t>(8 + rng() % 13);
      // Calls that fall at 12 o'clock move to 13, so noon stays empty.
      if (hour == 12) hour = 13;
      CallRecord rec{};
      std::snprintf(rec.Number, sizeof rec.Number, "1380013%04u", row);
      const double roll = (rng() % 1000) / 1000.0;
      // One roll picks the outcome: below that hour's answer rate it is success, below 0.9 it is
      // no answer, and otherwise it is a failure. About a third of successes record the key "1".
      rec.Status = roll < answerRate[hour] ? Succeeded : roll < 0.9 ? NoAnswer : Failed;
      if (rec.Status == Succeeded && rng() % 3 == 0) std::snprintf(rec.Keys, sizeof rec.Keys, "1");
      // Rows alternate between the job's own day and the next by row parity.
      rec.StartTime = {
          2024, 3, static_cast<uint8_t>(4 + job + row % 2), hour, static_cast<uint8_t>(rng() % 60),
          0};
      journal.CallDialled(0, 3, row, rec);
      journal.CallSettled(true, 0, 3, row, rec, rec.StartTime);
    }
    // The third job, with 180 of its 300 numbers called, is left without a done note.
    if (job < 2) journal.NoteTask(TaskDone, created);
  }
  CDialogHistory history(&journal, &frame);
  // Waits up to 500 × 10 ms = 5 s while the hour chart is still reading.
  for (int i = 0; i < 500 && history.HourChart()->CurrentState() == CHourChart::State::Reading; ++i)
    Pump(10);
  shooter.Shoot(history, "dialog_history");

  QMessageBox box(QMessageBox::Warning, "Callforge", QString::fromUtf8("请先停止任务!"),
                  QMessageBox::Ok, &frame);
  shooter.Shoot(box, "message_box");

  // A window in a fleet, its fleet view on show.
  {
    // A second rig, so the fleet view does not disturb the first frame.
    UiRig inFleet{3, 7};
    inFleet.AdvanceMs(20);
    const fleet::DashboardFigures campaign = SimulatedCampaign();
    inFleet.Frame().EnableFleetView([campaign] { return std::optional(campaign); });
    inFleet.Frame().FleetReader()->SetActions(
        {[](int64_t) {}, [](bool, int64_t) { return std::string(); }});
    inFleet.Frame().SetFleetPane(
        QString::fromUtf8("车队: host=db1 dbname=calls 任务 3 (100000 个号码)"));
    ASSERT_TRUE(inFleet.Frame().SwitchView(CmdShowFleet));
    // Waits up to 5 s for the fleet view's first figures.
    for (int i = 0; i < 500 && !inFleet.Frame().FleetReader()->HasFigures(); ++i) Pump(10);
    ASSERT_TRUE(inFleet.Frame().FleetReader()->HasFigures());
    shooter.Shoot(inFleet.Frame(), "fleet");
  }
  // Nine pictures of the main frame, its bars and its settings, the devices view, eight dialogs,
  // the history, the message box and the fleet view: 19 in all.
  EXPECT_EQ(shooter.Written(), 19);
}

}  // namespace
}  // namespace callforge::test
