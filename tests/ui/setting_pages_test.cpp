// The settings view's pages of callforge.toml: "SIM卡保护" and "呼叫规则". What they show, what a
// save writes (and leaves alone: the other page's part, devcfg.txt), what they refuse.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "engine/engine.h"
#include "engine/sim_guard.h"
#include "records/callforge_settings.h"
#include "records/journal.h"
#include "ui/form_setting.h"
#include "ui/form_setting_pages.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

using records::CallforgeSettings;
using records::LoadCallforgeSettings;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

QString U(const char* text) {
  return QString::fromUtf8(text);
}

constexpr char kFileSim[] = "460001234567890";   // named in the file
constexpr char kPhoneSim[] = "460001234560003";  // the phone found on COM3
constexpr char kLogSim[] = "460001234560009";    // known from the journal only

class SettingPages : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir_.isValid());
    toml_ = dir_.filePath("callforge.toml").toStdString();
    devcfg_ = dir_.filePath("devcfg.txt").toStdString();
    // devcfg.txt is the other form's: any 33 lines, which no page may touch.
    std::string lines;
    for (int i = 0; i < 33; ++i) lines += "line " + std::to_string(i) + "\r\n";
    WriteAll(devcfg_, lines);
    WriteAll(toml_,
             "[sim_limits]\ncalls_per_day = 120\nrest_hours = 4\n"
             "[sims.\"460001234567890\"]\nname = \"移动-07\"\ncalls_per_hour = 9\n"
             "[retry]\nno_answer_delay_minutes = 30\nno_answer_attempts = 3\n"
             "[do_not_call]\nopt_out_key = \"9\"\ncountry_code = \"86\"\n");
    doc_->PhonesFound = 1;
    doc_->Ports[0].Port = 3;
    std::strcpy(doc_->Ports[0].Imsi, kPhoneSim);
    ASSERT_TRUE(journal_.Open(dir_.filePath("callforge.db").toUtf8().constData(), nullptr));
    CallRecord record{};
    std::strcpy(record.Number, "13800000001");
    ASSERT_TRUE(journal_.CallDialled(0, 4, 0, record, kLogSim, "861234567890009"));
    engine_->Log = &journal_;
    guard_.Configure(LoadCallforgeSettings(toml_).Settings);
    engine_->Sims = &guard_;
  }
  void TearDown() override {
    view_.reset();
    journal_.Close();
  }

  CFormSetting& View(int page) {
    view_ = std::make_unique<CFormSetting>(*doc_, *engine_, nullptr);
    view_->OwnSettingsPath = toml_;
    view_->SettingsPath = devcfg_;
    view_->resize(800, 600);
    view_->OnInitialUpdate();
    view_->ShowPage(page);
    return *view_;
  }
  CFormSimGuard& Sims() { return *View(CFormSetting::PageSims).SimPage(); }
  CFormRules& Rules() { return *View(CFormSetting::PageRules).RulesPage(); }

  static QStringList Row(QTableWidget* table, int row) {
    QStringList cells;
    for (int c = 0; c < table->columnCount(); ++c)
      cells << (table->item(row, c) ? table->item(row, c)->text() : QString());
    return cells;
  }

  QTemporaryDir dir_;
  std::string toml_, devcfg_;
  std::unique_ptr<CCallforgeDoc> doc_ = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>();
  Journal journal_;
  SimGuard guard_;
  std::unique_ptr<CFormSetting> view_;
};

// The bar turns the view's pages; the form of devcfg.txt stays the first.
TEST_F(SettingPages, TheBarTurnsToEachPageAndBack) {
  CFormSetting& view = View(CFormSetting::PageDevice);
  ASSERT_EQ(view.PageBar()->count(), 3);
  EXPECT_EQ(view.PageBar()->tabText(1), U("SIM卡保护"));
  EXPECT_EQ(view.PageBar()->tabText(2), U("呼叫规则"));
  EXPECT_EQ(view.widget(), view.Form());
  view.PageBar()->setCurrentIndex(CFormSetting::PageSims);
  EXPECT_EQ(view.CurrentPage(), CFormSetting::PageSims);
  EXPECT_EQ(view.widget(), view.SimPage());
  view.PageBar()->setCurrentIndex(CFormSetting::PageRules);
  EXPECT_EQ(view.widget(), view.RulesPage());
  view.PageBar()->setCurrentIndex(CFormSetting::PageDevice);
  EXPECT_EQ(view.widget(), view.Form());
  ASSERT_NE(view.SimPage(), nullptr) << "a page turned away from stays for the next turn";
}

// The SIM page shows the file's limits, and a row for each SIM of the file, of the phones found
// and of the journal; a save writes what was edited, keeps the rules' part, leaves devcfg.txt as
// it was and holds for the window's guard at once.
TEST_F(SettingPages, TheSimPageShowsEditsAndSavesTheLimits) {
  const std::string devcfgBefore = ReadAll(devcfg_);
  CFormSimGuard& page = Sims();
  ASSERT_EQ(page.LimitCount(), 9);
  EXPECT_EQ(page.LimitBox(0)->text(), "120");
  EXPECT_EQ(page.LimitBox(8)->text(), "4");
  EXPECT_EQ(page.LimitBox(3)->text(), "0");
  QTableWidget* table = page.Table();
  ASSERT_EQ(table->rowCount(), 3);
  EXPECT_EQ(Row(table, 0).mid(0, 5), (QStringList{kPhoneSim, "", "", "", ""}));
  EXPECT_EQ(Row(table, 1).mid(0, 2), (QStringList{kLogSim, ""}));
  EXPECT_EQ(Row(table, 2).mid(0, 5), (QStringList{kFileSim, U("移动-07"), "", "", "9"}));

  page.LimitBox(0)->setText("80");
  page.LimitBox(3)->setText(" 15 ");
  page.LimitBox(8)->setText("");  // an empty box is off
  table->item(0, CFormSimGuard::ColName)->setText(U("联通-\"3\""));
  table->item(0, CFormSimGuard::ColFirstLimit)->setText("50");
  table->item(2, CFormSimGuard::ColFirstLimit + 2)->setText("");  // back to all SIMs' value
  MessageAnswerer answerer;
  QTest::mouseClick(page.SaveButton(), Qt::LeftButton);
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
  EXPECT_EQ(page.Note(), U("已保存, 立即生效 (callforge-station 下次启动时生效)。"));

  const records::CallforgeSettingsLoad load = LoadCallforgeSettings(toml_);
  EXPECT_EQ(load.Error, "");
  CallforgeSettings want;
  want.AllSims.CallsPerDay = 80;
  want.AllSims.MinGapSeconds = 15;
  want.Sims[kPhoneSim].Name = "联通-\"3\"";
  want.Sims[kPhoneSim].CallsPerDay = 50;
  want.Sims[kFileSim].Name = "移动-07";
  want.Retry.NoAnswer = {30, 3};
  want.DoNotCall.OptOutKey = '9';
  EXPECT_EQ(load.Settings, want) << ReadAll(toml_);
  EXPECT_EQ(guard_.Settings(), want) << "the window's guard holds the new limits now";
  EXPECT_EQ(ReadAll(devcfg_), devcfgBefore);

  // A row added by hand for a SIM not seen yet; an added row left empty is no SIM.
  page.AddRow();
  table->item(3, CFormSimGuard::ColImsi)->setText("46000765432100");
  table->item(3, CFormSimGuard::ColFirstLimit + 8)->setText("0");
  page.AddRow();
  table->setCurrentCell(0, 0);
  page.RemoveChosenRow();
  ASSERT_TRUE(page.Save());
  const CallforgeSettings after = LoadCallforgeSettings(toml_).Settings;
  EXPECT_EQ(after.Sims.count(kPhoneSim), 0u);
  ASSERT_EQ(after.Sims.count("46000765432100"), 1u);
  EXPECT_EQ(after.Sims.at("46000765432100").RestHours, 0);
}

// In a fleet the fleet's limits hold: a save writes the file's limits all the same, says they
// hold when the window works alone, and the window's guard keeps the SIMs' names only.
TEST_F(SettingPages, TheSimPageSaysInAFleetThatTheFleetsLimitsHoldNow) {
  guard_.SetLimitsHeldElsewhere(true);
  CFormSimGuard& page = Sims();
  page.LimitBox(0)->setText("80");
  MessageAnswerer answerer;
  QTest::mouseClick(page.SaveButton(), Qt::LeftButton);
  EXPECT_TRUE(answerer.Texts.isEmpty()) << answerer.Texts.join('|').toStdString();
  EXPECT_EQ(page.Note(), U("已保存; 本机在车队中, 现按车队的限额工作, 这些限额在单独工作时生效。"));
  EXPECT_EQ(LoadCallforgeSettings(toml_).Settings.AllSims.CallsPerDay, 80);
  EXPECT_EQ(guard_.Settings().AllSims.CallsPerDay, 0) << "no limit of the file's in a fleet";
  EXPECT_EQ(guard_.Settings().Sims.at(kFileSim).Name, "移动-07");
  // Alone again: the same save holds at once.
  guard_.SetLimitsHeldElsewhere(false);
  ASSERT_TRUE(page.Save());
  EXPECT_EQ(page.Note(), U("已保存, 立即生效 (callforge-station 下次启动时生效)。"));
}

// Every value the file reader would refuse is refused by the page, in the reader's words, with
// the label and the key; nothing is written and the guard keeps what it had.
TEST_F(SettingPages, ABadValueIsRefusedWithOneMessageAndNothingIsWritten) {
  const struct {
    const char* Name;
    int Page;
    std::function<void(CSettingsFilePage&)> Edit;
    const char* Says;
  } cases[] = {
      {"letters", CFormSetting::PageSims,
       [](CSettingsFilePage& p) { static_cast<CFormSimGuard&>(p).LimitBox(0)->setText("abc"); },
       "每日呼叫上限 (次) (sim_limits.calls_per_day): 应为整数; 没有保存"},
      {"fraction", CFormSetting::PageSims,
       [](CSettingsFilePage& p) { static_cast<CFormSimGuard&>(p).LimitBox(2)->setText("1.5"); },
       "(sim_limits.calls_per_hour): 应为整数"},
      {"negative", CFormSetting::PageSims,
       [](CSettingsFilePage& p) { static_cast<CFormSimGuard&>(p).LimitBox(4)->setText("-3"); },
       "(sim_limits.random_gap_seconds): 应为 0 到 2147483647 之间的整数"},
      {"too large", CFormSetting::PageSims,
       [](CSettingsFilePage& p) {
         static_cast<CFormSimGuard&>(p).LimitBox(8)->setText("99999999999999999999");
       },
       "(sim_limits.rest_hours): 应为 0 到 2147483647 之间的整数"},
      {"override", CFormSetting::PageSims,
       [](CSettingsFilePage& p) {
         static_cast<CFormSimGuard&>(p)
             .Table()
             ->item(2, CFormSimGuard::ColFirstLimit)
             ->setText("x");
       },
       "第 3 行 sims.\"460001234567890\".calls_per_day: 应为整数; 没有保存"},
      {"not an IMSI", CFormSetting::PageSims,
       [](CSettingsFilePage& p) {
         auto& page = static_cast<CFormSimGuard&>(p);
         page.AddRow();
         page.Table()->item(3, CFormSimGuard::ColImsi)->setText("12345");
         page.Table()->item(3, CFormSimGuard::ColName)->setText("x");
       },
       "第 4 行 IMSI \"12345\": 不是 IMSI (应为 14 或 15 位数字); 没有保存"},
      {"a name without its IMSI", CFormSetting::PageSims,
       [](CSettingsFilePage& p) {
         auto& page = static_cast<CFormSimGuard&>(p);
         page.AddRow();
         page.Table()->item(3, CFormSimGuard::ColName)->setText("x");
       },
       "第 4 行 IMSI \"\": 不是 IMSI"},
      {"an IMSI twice", CFormSetting::PageSims,
       [](CSettingsFilePage& p) {
         auto& page = static_cast<CFormSimGuard&>(p);
         page.AddRow();
         page.Table()->item(3, CFormSimGuard::ColImsi)->setText(kFileSim);
       },
       "第 4 行 IMSI 460001234567890: 在表中出现两次"},
      {"retry", CFormSetting::PageRules,
       [](CSettingsFilePage& p) { static_cast<CFormRules&>(p).RetryBox(6)->setText("2x"); },
       "(retry.attempts_per_day): 应为整数; 没有保存"},
      {"two keys", CFormSetting::PageRules,
       [](CSettingsFilePage& p) { static_cast<CFormRules&>(p).OptOutKeyBox()->setText("99"); },
       "退订按键 (do_not_call.opt_out_key): 应为一个按键 \"0\"-\"9\"、\"*\" 或 \"#\", 或 \"\""},
      {"a letter key", CFormSetting::PageRules,
       [](CSettingsFilePage& p) { static_cast<CFormRules&>(p).OptOutKeyBox()->setText("A"); },
       "(do_not_call.opt_out_key): 应为一个按键"},
      {"country code", CFormSetting::PageRules,
       [](CSettingsFilePage& p) { static_cast<CFormRules&>(p).CountryCodeBox()->setText("12345"); },
       "本国国家代码 (do_not_call.country_code): 应为 1 到 4 位数字; 没有保存"},
      {"no country code", CFormSetting::PageRules,
       [](CSettingsFilePage& p) { static_cast<CFormRules&>(p).CountryCodeBox()->setText(""); },
       "(do_not_call.country_code): 应为 1 到 4 位数字"},
  };
  const std::string before = ReadAll(toml_);
  const CallforgeSettings guardBefore = guard_.Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CFormSetting& view = View(c.Page);
    CSettingsFilePage* page = c.Page == CFormSetting::PageSims
                                  ? static_cast<CSettingsFilePage*>(view.SimPage())
                                  : static_cast<CSettingsFilePage*>(view.RulesPage());
    c.Edit(*page);
    MessageAnswerer answerer;
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    ASSERT_EQ(answerer.Texts.size(), 1) << answerer.Texts.join('|').toStdString();
    EXPECT_NE(answerer.Texts[0].toStdString().find(c.Says), std::string::npos)
        << answerer.Texts[0].toStdString();
    EXPECT_EQ(page->Note(), QString());
    EXPECT_EQ(ReadAll(toml_), before);
    EXPECT_EQ(guard_.Settings(), guardBefore);
  }
}

// The rules page shows and saves [retry] and [do_not_call]; the SIMs' part stays. The opt-out
// key and the country code hold at once; the retries at the next start, as the page says.
TEST_F(SettingPages, TheRulesPageSavesRetriesAndTheDoNotCallSettings) {
  CFormRules& page = Rules();
  ASSERT_EQ(page.RetryCount(), 7);
  EXPECT_EQ(page.RetryBox(0)->text(), "30");
  EXPECT_EQ(page.RetryBox(1)->text(), "3");
  EXPECT_EQ(page.OptOutKeyBox()->text(), "9");
  EXPECT_EQ(page.CountryCodeBox()->text(), "86");
  page.RetryBox(2)->setText("10");
  page.RetryBox(3)->setText("2");
  page.RetryBox(6)->setText("4");
  page.OptOutKeyBox()->setText("#");
  page.CountryCodeBox()->setText("852");
  MessageAnswerer answerer;
  ASSERT_TRUE(page.Save()) << answerer.Texts.join('|').toStdString();
  EXPECT_EQ(page.Note(), U("已保存: 免打扰设置立即生效; 重拨规则在程序下次启动时生效。"));
  const CallforgeSettings saved = LoadCallforgeSettings(toml_).Settings;
  EXPECT_EQ(saved.Retry.NoAnswer, (records::RetryRule{30, 3}));
  EXPECT_EQ(saved.Retry.Failed, (records::RetryRule{10, 2}));
  EXPECT_EQ(saved.Retry.AttemptsPerDay, 4);
  EXPECT_EQ(saved.DoNotCall.OptOutKey, '#');
  EXPECT_EQ(saved.DoNotCall.CountryCode, "852");
  EXPECT_EQ(saved.AllSims.CallsPerDay, 120) << "the SIMs' part stays as the file had it";
  EXPECT_EQ(saved.SimName(kFileSim), "移动-07");
  EXPECT_EQ(engine_->OptOutKey, '#');

  // An empty key turns the opt-out off.
  page.OptOutKeyBox()->setText("");
  ASSERT_TRUE(page.Save());
  EXPECT_EQ(LoadCallforgeSettings(toml_).Settings.DoNotCall.OptOutKey, 0);
  EXPECT_EQ(engine_->OptOutKey, 0);
}

// A file with a bad value is said once when its page is shown (the page holds the defaults for
// what was bad); a file that cannot be written is said, and the old one stays.
TEST_F(SettingPages, ABadFileIsSaidOnceAndAFailedSaveKeepsTheOldFile) {
  WriteAll(toml_, "[sim_limits]\ncalls_per_day = \"many\"\ncalls_per_hour = 7\n");
  MessageAnswerer answerer;
  CFormSimGuard& page = Sims();
  Pump(20);
  ASSERT_EQ(answerer.Texts.size(), 1);
  EXPECT_NE(answerer.Texts[0].toStdString().find("第 2 行: sim_limits.calls_per_day: 应为整数"),
            std::string::npos)
      << answerer.Texts[0].toStdString();
  EXPECT_EQ(page.LimitBox(0)->text(), "0");
  EXPECT_EQ(page.LimitBox(2)->text(), "7");
  answerer.Texts.clear();

  page.FilePath = dir_.path().toStdString();  // a folder: no file can be written there
  EXPECT_FALSE(page.Save());
  ASSERT_EQ(answerer.Texts.size(), 1);
  EXPECT_NE(answerer.Texts[0].toStdString().find("写入失败"), std::string::npos)
      << answerer.Texts[0].toStdString();
  EXPECT_EQ(page.Note(), QString());
}

}  // namespace
}  // namespace callforge::test
