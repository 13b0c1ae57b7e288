#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "ui/dialog_in_export.h"
#include "ui/dialog_out_export.h"
#include "ui/dialog_template.h"
#include "ui/file_dialog.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

using D = CDialogExportBase;

struct Call {
  const char* Number;
  uint8_t Status;
  uint32_t TalkSeconds;
  const char* Keys;
};

class ExportDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir_.isValid());
  }
  void TearDown() override { FileDialogHook = nullptr; }

  void Outbound(std::initializer_list<Call> calls) {
    uint32_t i = 0;
    for (const Call& c : calls) Fill(doc_->OutRecord(i++), c);
    doc_->OutCount = i;
  }
  void Incoming(std::initializer_list<Call> calls) {
    uint32_t j = 0;
    for (const Call& c : calls) Fill(doc_->InRecord(j++), c);
    doc_->InCount = j;
  }
  static void Fill(CallRecord& r, const Call& c) {
    strcpy(r.Number, c.Number);
    r.Status = c.Status;
    r.TalkSeconds = c.TalkSeconds;
    strcpy(r.Keys, c.Keys);
  }

  template <class Dialog>
  Dialog* Open() {
    dialog_ = std::make_unique<Dialog>(*doc_, nullptr);
    dialog_->show();
    return static_cast<Dialog*>(dialog_.get());
  }
  QCheckBox* Box(int id) { return FindControl<QCheckBox>(dialog_.get(), id); }
  QLineEdit* Edit(int id) { return FindControl<QLineEdit>(dialog_.get(), id); }
  void Tick(int id) { QTest::mouseClick(Box(id), Qt::LeftButton); }
  void Press(int id) {
    QTest::mouseClick(FindControl<QPushButton>(dialog_.get(), id), Qt::LeftButton);
  }
  void TypeSeconds(const char* text) {
    Edit(D::IdSeconds)->selectAll();
    QTest::keyClicks(Edit(D::IdSeconds), text);
  }
  QByteArray Written(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }

  QTemporaryDir dir_;
  std::unique_ptr<CCallforgeDoc> doc_ = std::make_unique<CCallforgeDoc>();
  std::unique_ptr<D> dialog_;
};

TEST_F(ExportDialogTest, TheTwoTemplates) {
  const QSize size = DialogUnitsToPixels(TemplateFont("MS Shell Dlg", 8), 309, 177);
  Open<CDialogOutExport>();
  EXPECT_EQ(dialog_->windowTitle(), "导出外呼号码");
  EXPECT_EQ(dialog_->size(), size);
  EXPECT_EQ(Box(D::IdTalkTime)->text(), "通话时间超过");
  ASSERT_NE(Box(D::IdFailed), nullptr);
  EXPECT_EQ(Box(D::IdFailed)->text(), "呼叫失败");
  Open<CDialogInExport>();
  EXPECT_EQ(dialog_->windowTitle(), "导出呼入号码");
  EXPECT_EQ(dialog_->size(), size);
  EXPECT_EQ(Box(D::IdTalkTime)->text(), "通话时间大于");
  EXPECT_EQ(Box(D::IdFailed), nullptr);
  // A fresh dialog: empty name, nothing ticked, N = 0.
  EXPECT_EQ(Edit(D::IdFileName)->text(), "");
  EXPECT_EQ(Edit(D::IdSeconds)->text(), "0");
  for (int id : {D::IdAll, D::IdConnected, D::IdKeys, D::IdTalkTime, D::IdNoAnswer})
    EXPECT_FALSE(Box(id)->isChecked()) << id;
}

TEST_F(ExportDialogTest, AllGreysTheOtherBoxesWithoutUntickingThem) {
  for (bool outbound : {true, false}) {
    SCOPED_TRACE(outbound ? "outbound" : "incoming");
    if (outbound)
      Open<CDialogOutExport>();
    else
      Open<CDialogInExport>();
    std::vector<int> others = {D::IdConnected, D::IdKeys, D::IdTalkTime, D::IdNoAnswer};
    if (outbound) others.push_back(D::IdFailed);
    Tick(D::IdConnected);
    Tick(D::IdNoAnswer);
    Tick(D::IdAll);
    EXPECT_TRUE(dialog_->Choice().All);
    for (int id : others) EXPECT_FALSE(Box(id)->isEnabled()) << id;
    EXPECT_FALSE(Edit(D::IdSeconds)->isEnabled());
    EXPECT_TRUE(Box(D::IdConnected)->isChecked());
    EXPECT_TRUE(Box(D::IdNoAnswer)->isChecked());
    Tick(D::IdAll);
    EXPECT_FALSE(dialog_->Choice().All);
    for (int id : others) EXPECT_TRUE(Box(id)->isEnabled()) << id;
    EXPECT_TRUE(Edit(D::IdSeconds)->isEnabled());
    EXPECT_TRUE(Box(D::IdConnected)->isChecked());
    EXPECT_TRUE(Box(D::IdNoAnswer)->isChecked());
    EXPECT_FALSE(Box(D::IdKeys)->isChecked());
  }
}

TEST_F(ExportDialogTest, ATypedNameIsUsedAsItStandsAndLinesEndWithCrLf) {
  Outbound({{"111", NotCalled, 0, ""}, {"", Failed, 0, ""}, {"333", Succeeded, 4, ""}});
  Open<CDialogOutExport>();
  Tick(D::IdAll);
  const QString path = dir_.filePath("numbers");
  // Typed, then "导出" at once: no other control event carries the name into the state.
  QTest::keyClicks(Edit(D::IdFileName), path);
  MessageAnswerer answerer;
  Press(D::IdExport);
  EXPECT_TRUE(answerer.Texts.isEmpty());
  EXPECT_EQ(Written(path), QByteArray("111\r\n\r\n333\r\n"));
  EXPECT_FALSE(QFile::exists(path + ".txt"));
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(ExportDialogTest, BrowsePutsTheChosenPathInTheBoxUnchanged) {
  Open<CDialogOutExport>();
  const QString chosen = dir_.filePath("callers");
  QString filter;
  FileDialogHook = [&](FileDialogMode, const QString& f) {
    filter = f;
    return chosen;
  };
  Tick(D::IdConnected);
  Press(D::IdBrowse);
  EXPECT_TRUE(filter.startsWith("text Files (*.txt)"));
  EXPECT_EQ(Edit(D::IdFileName)->text(), chosen);
  EXPECT_EQ(dialog_->FileName(), chosen);
  EXPECT_TRUE(Box(D::IdConnected)->isChecked());
  // A cancelled browse keeps the name.
  FileDialogHook = [](FileDialogMode, const QString&) { return QString(); };
  Press(D::IdBrowse);
  EXPECT_EQ(Edit(D::IdFileName)->text(), chosen);
}

TEST_F(ExportDialogTest, TheSecondsBoxTakesOnlyAWholeNumber) {
  Open<CDialogOutExport>();
  MessageAnswerer answerer;
  Tick(D::IdTalkTime);  // the seconds count only for this choice
  TypeSeconds("30");
  EXPECT_TRUE(answerer.Texts.isEmpty());
  EXPECT_EQ(dialog_->Choice().Seconds, 30u);
  TypeSeconds("x");
  Pump(1);
  EXPECT_EQ(answerer.Texts, QStringList{QStringLiteral("请输入一个正整数。")});
  EXPECT_EQ(dialog_->Choice().Seconds, 30u);  // the earlier value stays
}

// The seconds box emptied: "全部" and the choices that do not use the seconds still export; only
// the talk-time choice asks for a number.
TEST_F(ExportDialogTest, AnEmptySecondsBoxBlocksOnlyTheTalkTimeChoice) {
  Outbound({{"1", Succeeded, 30, ""}, {"2", Failed, 0, ""}});
  struct Case {
    std::vector<int> Ticks;
    const char* Expected;  // nullptr: refused with the message
  } const cases[] = {
      {{D::IdAll}, "1\r\n2\r\n"},
      {{D::IdTalkTime, D::IdAll}, "1\r\n2\r\n"},
      {{D::IdFailed}, "2\r\n"},
      {{D::IdTalkTime}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    Open<CDialogOutExport>();
    MessageAnswerer answerer;
    Edit(D::IdSeconds)->clear();
    for (int id : c.Ticks) Tick(id);
    const QString path = dir_.filePath(QString("empty%1.txt").arg(n++));
    QTest::keyClicks(Edit(D::IdFileName), path);
    const qsizetype before = answerer.Texts.size();  // ticking the talk time alone asks too
    Press(D::IdExport);
    Pump(1);
    if (c.Expected) {
      EXPECT_EQ(answerer.Texts.size(), before) << answerer.Texts.join('|').toStdString();
      EXPECT_EQ(Written(path), QByteArray(c.Expected));
      EXPECT_EQ(dialog_->result(), QDialog::Accepted);
    } else {
      ASSERT_GT(answerer.Texts.size(), before);
      for (const QString& text : answerer.Texts)
        EXPECT_EQ(text, QStringLiteral("请输入一个正整数。"));
      EXPECT_FALSE(QFile::exists(path));
    }
  }
}

TEST_F(ExportDialogTest, OutboundSelectionThroughTheBoxes) {
  Outbound({
      {"1", Succeeded, 30, ""},
      {"2", Succeeded, 29, "1#"},
      {"3", Failed, 300, ""},
      {"4", NoAnswer, 0, "5"},
      {"5", Dialing, 0, ""},
  });
  struct Case {
    std::vector<int> Ticks;
    const char* Seconds;
    const char* Expected;
  } cases[] = {
      {{D::IdTalkTime}, "30", "1\r\n"},
      {{D::IdKeys}, "0", "2\r\n"},
      {{D::IdConnected, D::IdNoAnswer}, "0", "1\r\n2\r\n4\r\n"},
      {{D::IdFailed}, "0", "3\r\n"},
      {{}, "0", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    Open<CDialogOutExport>();
    TypeSeconds(c.Seconds);
    for (int id : c.Ticks) Tick(id);
    const QString path = dir_.filePath(QString("out%1.txt").arg(n++));
    QTest::keyClicks(Edit(D::IdFileName), path);
    Press(D::IdExport);
    EXPECT_EQ(Written(path), QByteArray(c.Expected));
  }
}

TEST_F(ExportDialogTest, IncomingSelectionThroughTheBoxes) {
  Incoming({
      {"1", InAnswered, 10, "#"},
      {"2", InMissed, 0, ""},
      {"3", InTalking, 50, ""},
  });
  const std::pair<int, const char*> cases[] = {
      {D::IdNoAnswer, "2\r\n"},
      {D::IdConnected, "1\r\n"},
      {D::IdAll, "1\r\n2\r\n3\r\n"},
  };
  int n = 0;
  for (const auto& [tick, expected] : cases) {
    Open<CDialogInExport>();
    Tick(tick);
    const QString path = dir_.filePath(QString("in%1.txt").arg(n++));
    QTest::keyClicks(Edit(D::IdFileName), path);
    Press(D::IdExport);
    EXPECT_EQ(Written(path), QByteArray(expected)) << tick;
  }
}

TEST_F(ExportDialogTest, AFileThatCannotBeCreatedKeepsTheDialogOpen) {
  Outbound({{"1", Succeeded, 1, ""}});
  const QString bad[] = {QString(), dir_.path(), dir_.filePath("no/such/folder/x.txt")};
  for (const QString& name : bad) {
    SCOPED_TRACE(name.toStdString());
    Open<CDialogOutExport>();
    Tick(D::IdAll);
    QTest::keyClicks(Edit(D::IdFileName), name);
    MessageAnswerer answerer;
    Press(D::IdExport);
    EXPECT_EQ(answerer.Texts, QStringList{QStringLiteral("打开文件失败!")});
    EXPECT_TRUE(dialog_->isVisible());
    // The operator corrects the name and tries again.
    Edit(D::IdFileName)->setText(dir_.filePath("ok.txt"));
    Press(D::IdExport);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(Written(dir_.filePath("ok.txt")), QByteArray("1\r\n"));
  }
}

TEST_F(ExportDialogTest, CancelWritesNothing) {
  Outbound({{"1", Succeeded, 1, ""}});
  Open<CDialogOutExport>();
  Tick(D::IdAll);
  const QString path = dir_.filePath("never.txt");
  QTest::keyClicks(Edit(D::IdFileName), path);
  Press(D::IdCancel);
  EXPECT_EQ(dialog_->result(), QDialog::Rejected);
  EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
}  // namespace callforge::test
