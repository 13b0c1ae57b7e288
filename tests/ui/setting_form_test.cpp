/*
 * Tests the device settings view against a document loaded from a temporary folder that holds no
 * settings file, so every case starts from the built-in defaults. Each test edits controls found
 * by their numeric ids. It then reads the form back, clicks Save or Defaults, or rebuilds the
 * view, and checks the control texts, the document's Settings and the file on disk. The view takes
 * the document's values when OnInitialUpdate runs, so a test that changes the document calls Build
 * again before checking. MessageAnswerer closes each message box the form opens and records its
 * text and caption.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "engine/engine.h"
#include "records/settings_file.h"
#include "ui/dialog_template.h"
#include "ui/form_setting.h"
#include "ui/form_text.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

// The one message the form shows for a box that holds no number; the bad-box tests compare the
// answerer's recorded text with it.
const QString kNotANumber = QStringLiteral("请输入一个正整数。");

class SettingFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The QApplication must exist before any widget is created.
    App();
    ASSERT_TRUE(dir_.isValid());
    // The file sits in the temporary folder, so no test touches a real settings file, and whatever
    // Save writes goes away with the folder.
    path_ = dir_.filePath("devcfg.txt").toStdString();
    // No settings file: the document starts with the built-in defaults.
    LoadSettings(*doc_, path_);
    Build();
  }

  // Builds the view afresh from the document, as the frame does on every "设置".
  void Build() {
    // A new view replaces the old one, so any unsaved edit in the previous view is lost;
    // SettingsPath is where Save writes.
    form_ = std::make_unique<CFormSetting>(*doc_, *engine_, nullptr);
    form_->SettingsPath = path_;
    form_->resize(600, 400);
    form_->OnInitialUpdate();
  }

  // Controls are looked up by their numeric ids within the form.
  QLineEdit* Edit(int id) { return FindControl<QLineEdit>(form_.get(), id); }
  QCheckBox* Check(int id) { return FindControl<QCheckBox>(form_.get(), id); }
  QString Text(int id) { return Edit(id)->text(); }
  void Click(int id) {
    // A real mouse click, so the button's clicked signal and the form's handler run as they do for
    // the operator.
    QTest::mouseClick(FindControl<QPushButton>(form_.get(), id), Qt::LeftButton);
  }

  QTemporaryDir dir_;
  std::string path_;
  std::unique_ptr<CCallforgeDoc> doc_ = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>();
  std::unique_ptr<CFormSetting> form_;
};

// The sixteen hour and minute boxes of the four schedule windows, grouped by window as start hour,
// start minute, end hour and end minute.
const int kTimeBoxes[] = {1009, 1014, 1015, 1016, 1017, 1019, 1020, 1021,
                          1022, 1024, 1025, 1026, 1027, 1029, 1030, 1031};
// The enable check of each schedule window, in the same window order as above.
const int kWindowChecks[] = {1011, 1018, 1023, 1028};

TEST_F(SettingFormTest, ShowsTheBuiltInDefaultsWithoutAFile) {
  EXPECT_TRUE(Check(1038)->isChecked());
  EXPECT_EQ(Text(1012), "30");
  EXPECT_FALSE(Check(1039)->isChecked());
  EXPECT_EQ(Text(1005), "5");
  EXPECT_EQ(Text(1006), "5");
  EXPECT_EQ(Text(1010), "18");
  EXPECT_EQ(Text(1007), "30");
  EXPECT_EQ(Text(1008), "7200");
  for (int id : kWindowChecks) EXPECT_FALSE(Check(id)->isChecked()) << id;
  for (int id : kTimeBoxes) EXPECT_EQ(Text(id), "0") << id;
  for (int id : {1035, 1032, 1033, 1040}) EXPECT_EQ(Text(id), "") << id;
  EXPECT_FALSE(Check(1034)->isChecked());
}

TEST_F(SettingFormTest, EachControlShowsItsOwnSetting) {
  DeviceSettings& s = doc_->Settings;
  // Each field gets a distinct value, so a control wired to the wrong setting shows the wrong
  // number.
  s.CallPauseMin = 1, s.CallPauseMax = 2, s.MaxAlert = 3, s.MaxPdd = 4, s.MaxTalking = 4000000000u;
  s.RecordDelay = 6, s.VoiceRecord = 2, s.ReceiveDtmf = 1, s.NoticeSmsSendFlag = 1;
  for (int i = 0; i < 4; ++i) {
    // Odd windows are enabled and even ones off, so each check has to follow its own window.
    s.ScheduleEnable[i] = i % 2;
    s.ScheduleStartHour[i] = 10 + i, s.ScheduleStartMinute[i] = 20 + i;
    s.ScheduleEndHour[i] = 30 + i, s.ScheduleEndMinute[i] = 40 + i;
  }
  strcpy(s.AddPrefix, "17951");
  strcpy(s.ManagerNumber, "13800138000");
  strcpy(s.NoticeSmsContent, "\xC4\xE3\xBA\xC3");  // 你好 in GBK
  strcpy(s.CustomerSmsContent, "thanks");
  Build();
  EXPECT_EQ(Text(1005), "1");
  EXPECT_EQ(Text(1006), "2");
  EXPECT_EQ(Text(1007), "3");
  EXPECT_EQ(Text(1010), "4");
  EXPECT_EQ(Text(1008), "4000000000");  // unsigned, as "%lu" shows it
  EXPECT_EQ(Text(1012), "6");
  EXPECT_FALSE(Check(1038)->isChecked());  // ticked only for exactly 1
  EXPECT_TRUE(Check(1039)->isChecked());
  EXPECT_TRUE(Check(1034)->isChecked());
  const int starts[] = {1009, 1017, 1022, 1027}, startMin[] = {1014, 1019, 1024, 1029};
  const int ends[] = {1015, 1020, 1025, 1030}, endMin[] = {1016, 1021, 1026, 1031};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Check(kWindowChecks[i])->isChecked(), i % 2 == 1) << i;
    EXPECT_EQ(Text(starts[i]), QString::number(10 + i));
    EXPECT_EQ(Text(startMin[i]), QString::number(20 + i));
    EXPECT_EQ(Text(ends[i]), QString::number(30 + i));
    EXPECT_EQ(Text(endMin[i]), QString::number(40 + i));
  }
  EXPECT_EQ(Text(1035), "17951");
  EXPECT_EQ(Text(1032), "13800138000");
  EXPECT_EQ(Text(1033), QStringLiteral("你好"));
  EXPECT_EQ(Text(1040), "thanks");
}

// ScanUnsigned skips leading white space and takes the digits up to the first non-digit. It
// rejects a sign, a text with no digits and a value above 4294967295. On rejection it leaves the
// output as it was, which the starting 99 shows.
TEST(ScanUnsignedTest, ReadsAsPercentLuDoes) {
  struct Case {
    const char* Text;
    bool Ok;
    uint32_t Value;
  } cases[] = {
      {"12", true, 12},
      {"12abc", true, 12},
      {"  42", true, 42},
      {"\t7 8", true, 7},
      {"0", true, 0},
      {"007", true, 7},
      {"4294967295", true, 4294967295u},
      {"", false, 99},
      {"   ", false, 99},
      {"abc", false, 99},
      {"-5", false, 99},
      {"+5", false, 99},
      {"4294967296", false, 99},
      {"99999999999999999999", false, 99},
  };
  for (const Case& c : cases) {
    uint32_t v = 99;
    EXPECT_EQ(ScanUnsigned(QString::fromUtf8(c.Text), v), c.Ok) << c.Text;
    EXPECT_EQ(v, c.Value) << c.Text;
  }
}

TEST_F(SettingFormTest, NumberBoxesReadTheirLeadingDigits) {
  Edit(1005)->setText("12abc");
  Edit(1008)->setText("  60 s");
  MessageAnswerer answerer;
  // Trailing text does not stop ReadBack: "12abc" yields 12 and "  60 s" yields 60, and no message
  // is shown.
  EXPECT_TRUE(form_->ReadBack());
  EXPECT_TRUE(answerer.Texts.isEmpty());
  EXPECT_EQ(form_->Values().CallPauseMin, 12u);
  EXPECT_EQ(form_->Values().MaxTalking, 60u);
}

// A box holding no number stops the reading there: the boxes read before it take their new
// values, it and the controls read after it keep their earlier ones.
TEST_F(SettingFormTest, ABadNumberBoxStopsTheReadingInItsOrder) {
  struct Case {
    int BadBox;
    const char* BadText;
    bool MinReadBefore;     // 1005 is read second, before every other number box
    bool RecordReadBefore;  // 1038 is read near the end
  } cases[] = {
      {1005, "", false, false},
      {1006, "abc", true, false},
      {1031, "-1", true, false},
      {1010, " ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.BadBox);
    // A fresh view for each case, so the edits of the previous case do not carry over.
    Build();
    Edit(1035)->setText("0086");
    Edit(1005)->setText("9");
    Check(1038)->setChecked(false);
    Edit(1040)->setText("after");
    Edit(c.BadBox)->setText(QString::fromUtf8(c.BadText));
    MessageAnswerer answerer;
    EXPECT_FALSE(form_->ReadBack());
    // Gives the answerer's poll a turn before its recorded lists are checked.
    Pump(1);
    EXPECT_EQ(answerer.Texts, QStringList{kNotANumber});
    EXPECT_EQ(answerer.Captions, QStringList{"Callforge"});
    const SettingsForm& v = form_->Values();
    EXPECT_EQ(v.AddPrefix, "0086");  // the first control read
    // When 1005 itself is bad, CallPauseMin keeps the default 5; in every other case 1005 is read
    // before the bad box and takes 9.
    EXPECT_EQ(v.CallPauseMin, c.MinReadBefore ? 9u : 5u);
    EXPECT_EQ(v.VoiceRecord, 1);  // read after every number box: keeps its value
    // 1040 is read after the bad box, so "after" is not taken and the form keeps the empty
    // default.
    EXPECT_EQ(v.CustomerSmsContent, "");
  }
}

TEST_F(SettingFormTest, SaveStoresTheLowByteAndTheViewShowsItWhenShownAgain) {
  Edit(1005)->setText("300");
  Edit(1008)->setText("900000");
  MessageAnswerer answerer;
  Click(CFormSetting::IdSave);
  EXPECT_TRUE(answerer.Texts.isEmpty());
  // CallPauseMin keeps only the low byte: 300 is 256 + 44, so 44 is stored, while MaxTalking keeps
  // the full 900000.
  EXPECT_EQ(doc_->Settings.CallPauseMin, 44);
  EXPECT_EQ(doc_->Settings.MaxTalking, 900000u);
  // Until it is shown again the box keeps what was typed.
  EXPECT_EQ(Text(1005), "300");
  Build();
  EXPECT_EQ(Text(1005), "44");
  EXPECT_EQ(Text(1008), "900000");
  QFile file(QString::fromStdString(path_));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file holds key=value lines, each ending in a line feed.
  EXPECT_TRUE(file.readAll().contains("CallPauseMin=44\n"));
}

TEST_F(SettingFormTest, SaveGoesOnWithWhatTheFormHoldsAfterABadBox) {
  Edit(1035)->setText("12");
  Edit(1006)->setText("");
  Edit(1007)->setText("77");  // read after the empty box: not taken
  MessageAnswerer answerer;
  Click(CFormSetting::IdSave);
  EXPECT_EQ(answerer.Texts, QStringList{kNotANumber});
  EXPECT_STREQ(doc_->Settings.AddPrefix, "12");
  // Save still runs after the message. AddPrefix, read before the empty box, is stored; MaxAlert
  // keeps its default 30; and the file is written.
  EXPECT_EQ(doc_->Settings.MaxAlert, 30);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(path_)));
}

TEST_F(SettingFormTest, ShowingTheViewAgainDropsUnsavedEdits) {
  Edit(1008)->setText("60");
  Check(1038)->setChecked(false);
  Edit(1040)->setText("draft");
  Build();
  EXPECT_EQ(Text(1008), "7200");
  EXPECT_TRUE(Check(1038)->isChecked());
  EXPECT_EQ(Text(1040), "");
  EXPECT_EQ(doc_->Settings.MaxTalking, 7200u);
  // No Save happened, so no file exists yet.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path_)));
}

TEST_F(SettingFormTest, DefaultsFillTheFormButLeaveKeyDetectionAndStoreNothing) {
  Check(1039)->setChecked(true);
  Check(1011)->setChecked(true);
  Check(1034)->setChecked(true);
  Edit(1027)->setText("23");
  Edit(1035)->setText("9");
  Edit(1033)->setText("notice");
  // Defaults refills the form with its own set of values: the record check off, delay 29 and
  // longest talk 900, unlike the load defaults of 30 and 7200. The check 1039 is left as the
  // operator set it.
  Click(CFormSetting::IdDefaults);
  EXPECT_FALSE(Check(1038)->isChecked());
  EXPECT_EQ(Text(1012), "29");
  EXPECT_EQ(Text(1008), "900");
  EXPECT_EQ(Text(1005), "5");
  EXPECT_EQ(Text(1006), "5");
  EXPECT_EQ(Text(1010), "18");
  EXPECT_EQ(Text(1007), "30");
  EXPECT_TRUE(Check(1039)->isChecked());  // as it was
  for (int id : kWindowChecks) EXPECT_FALSE(Check(id)->isChecked()) << id;
  for (int id : kTimeBoxes) EXPECT_EQ(Text(id), "0") << id;
  for (int id : {1035, 1032, 1033, 1040}) EXPECT_EQ(Text(id), "") << id;
  EXPECT_FALSE(Check(1034)->isChecked());
  // Nothing stored until Save.
  EXPECT_EQ(doc_->Settings.VoiceRecord, 1);
  EXPECT_EQ(doc_->Settings.MaxTalking, 7200u);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path_)));
  MessageAnswerer answerer;
  Click(CFormSetting::IdSave);
  EXPECT_EQ(doc_->Settings.VoiceRecord, 0);
  EXPECT_EQ(doc_->Settings.RecordDelay, 29);
  // ReceiveDtmf is 1 because the check ticked at the start of this test was saved along with the
  // defaults.
  EXPECT_EQ(doc_->Settings.ReceiveDtmf, 1);
}

TEST_F(SettingFormTest, TextsTravelAsGbkAndNeverCarryALineBreak) {
  Edit(1033)->setText(QStringLiteral("你好"));
  Edit(1040)->setText(QStringLiteral("第一行\n第二行"));
  Edit(1032)->setText("+86 138-0013-8000");
  MessageAnswerer answerer;
  Click(CFormSetting::IdSave);
  // The notice text is stored as GBK bytes, with SmsTextMode 0.
  EXPECT_STREQ(doc_->Settings.NoticeSmsContent, "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(doc_->Settings.SmsTextMode, 0);
  // The line break typed into the customer text is not stored, neither as a line feed nor as a
  // carriage return.
  EXPECT_EQ(strchr(doc_->Settings.CustomerSmsContent, '\n'), nullptr);
  EXPECT_EQ(strchr(doc_->Settings.CustomerSmsContent, '\r'), nullptr);
  // The manager number keeps only its digits: "+86 138-0013-8000" becomes "8613800138000".
  EXPECT_STREQ(doc_->Settings.ManagerNumber, "8613800138000");
  Build();
  EXPECT_EQ(Text(1033), QStringLiteral("你好"));
  EXPECT_EQ(Text(1032), "8613800138000");
}

TEST_F(SettingFormTest, AFileThatCannotBeWrittenIsReportedAndTheValuesStayInForce) {
  form_->SettingsPath = dir_.path().toStdString();  // a folder cannot be opened as a file
  Edit(1010)->setText("25");
  MessageAnswerer answerer;
  Click(CFormSetting::IdSave);
  EXPECT_EQ(answerer.Texts, QStringList{QStringLiteral("写配置文件失败!")});
  // The failed write is reported, yet the document already holds the new MaxPdd of 25.
  EXPECT_EQ(doc_->Settings.MaxPdd, 25);
}

TEST_F(SettingFormTest, TheFormKeepsItsTemplateSizeAndScrollsInASmallPane) {
  // 532 by 393 dialog units in the template's 9-point font give the form's full pixel size. A
  // smaller pane does not shrink the form; a vertical scroll bar appears instead.
  const QSize full = DialogUnitsToPixels(TemplateFont("宋体", 9), 532, 393);
  EXPECT_EQ(form_->Form()->size(), full);
  form_->resize(300, 200);
  form_->show();
  // Lets the show and resize events reach the layout before the sizes are checked.
  Pump(1);
  EXPECT_EQ(form_->Form()->size(), full);
  EXPECT_GT(form_->verticalScrollBar()->maximum(), 0);
  form_->hide();
}

}  // namespace
}  // namespace callforge::test
