#include "ui/dialog_template.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "ui/file_dialog.h"
#include "ui/message_box.h"
#include "ui/ui_test_app.h"

namespace callforge::test {
namespace {

TEST(DialogTemplate, BaseUnitsComeFromTheLettersAndTheHeight) {
  const QFont font = TemplateFont("宋体", 9);
  const QFontMetrics m(font);
  const int letters = m.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const DialogBase base = DialogBaseUnits(font);
  EXPECT_EQ(base.Bx, (letters / 26 + 1) / 2);
  EXPECT_EQ(base.By, m.height());
  // 4 horizontal units are one average letter, 8 vertical units one line.
  EXPECT_EQ(DialogUnitsToPixels(font, 4, 8), QSize(base.Bx, base.By));
  EXPECT_EQ(DialogUnitsToPixels(font, 400, 80), QSize(100 * base.Bx, 10 * base.By));
}

TEST(DialogTemplate, RectangleEdgesRoundOnTheirOwn) {
  const QFont font = TemplateFont("MS Shell Dlg", 8);
  const DialogBase base = DialogBaseUnits(font);
  const QRect r = DialogUnitsToRect(font, 21, 37, 216, 18);
  auto conv = [](int v, int b, int d) { return (v * b + d / 2) / d; };
  EXPECT_EQ(r.left(), conv(21, base.Bx, 4));
  EXPECT_EQ(r.top(), conv(37, base.By, 8));
  EXPECT_EQ(r.left() + r.width(), conv(21 + 216, base.Bx, 4));
  EXPECT_EQ(r.top() + r.height(), conv(37 + 18, base.By, 8));
}

TEST(DialogTemplate, SongFaceIsSubstitutedByAnInstalledFace) {
  const QFont song = TemplateFont("宋体", 9);
  EXPECT_EQ(song.pixelSize(), 12);
  const QString family = QFontInfo(song).family();
  EXPECT_TRUE(family.contains("UMing") || family.contains("WenQuanYi")) << family.toStdString();
  EXPECT_EQ(TemplateFont("MS Shell Dlg", 8).pixelSize(), 11);
}

TEST(DialogTemplate, BuildsEachKindWithItsIdAndPlace) {
  static const ControlSpec kSpecs[] = {
      {100, ControlKind::GroupBox, "组", 2, 2, 200, 100, CfNone},
      {1, ControlKind::Button, "确定", 10, 10, 50, 14, CfDefault},
      {2, ControlKind::Button, "取消", 70, 10, 50, 14, CfDisabled},
      {3, ControlKind::CheckBox, "全部", 10, 30, 50, 10, CfChecked},
      {4, ControlKind::Edit, "abc", 10, 45, 60, 14, CfReadOnly},
      {5, ControlKind::ProgressBar, nullptr, 10, 62, 100, 10, CfNone},
      {6, ControlKind::ListView, nullptr, 10, 75, 100, 20, CfGridLines | CfCheckBoxes},
      {-1, ControlKind::Static, "外呼号码:", 130, 30, 36, 8, CfNone},
      {7, ControlKind::Edit, "", 130, 45, 40, 14, CfHidden},
  };
  QWidget form;
  const QFont font = TemplateFont("MS Shell Dlg", 8);
  EXPECT_EQ(BuildControls(&form, kSpecs, font), &form);
  EXPECT_EQ(form.font(), font);

  auto* ok = FindControl<QPushButton>(&form, 1);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "确定");
  EXPECT_TRUE(ok->isDefault());
  EXPECT_EQ(ok->geometry(), DialogUnitsToRect(font, 10, 10, 50, 14));
  auto* cancel = FindControl<QPushButton>(&form, 2);
  ASSERT_NE(cancel, nullptr);
  EXPECT_FALSE(cancel->isEnabled());
  EXPECT_FALSE(cancel->isDefault());
  ASSERT_NE(FindControl<QCheckBox>(&form, 3), nullptr);
  EXPECT_TRUE(FindControl<QCheckBox>(&form, 3)->isChecked());
  ASSERT_NE(FindControl<QLineEdit>(&form, 4), nullptr);
  EXPECT_TRUE(FindControl<QLineEdit>(&form, 4)->isReadOnly());
  ASSERT_NE(FindControl<QProgressBar>(&form, 5), nullptr);
  EXPECT_EQ(FindControl<QProgressBar>(&form, 5)->maximum(), 100);
  ASSERT_NE(FindControl<QTreeWidget>(&form, 6), nullptr);
  // A control of the wrong kind is not found under that id.
  EXPECT_EQ(FindControl<QLineEdit>(&form, 1), nullptr);
  EXPECT_EQ(FindControl<QPushButton>(&form, 99), nullptr);

  QLabel* label = nullptr;
  for (auto* l : form.findChildren<QLabel*>())
    if (l->text() == "外呼号码:") label = l;
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->objectName().isEmpty());

  form.show();
  EXPECT_FALSE(FindControl<QLineEdit>(&form, 7)->isVisible());
  EXPECT_TRUE(ok->isVisible());
  // The group box lies beneath the controls it frames.
  EXPECT_EQ(form.children().first(), FindControl<QGroupBox>(&form, 100));
}

TEST(MessageBox, IsModalCaptionedAndAnswered) {
  MessageAnswerer answerer;
  QWidget parent;
  parent.show();
  ShowMessage(&parent, QString::fromUtf8("请先停止任务!"));
  ASSERT_EQ(answerer.Texts.size(), 1);
  EXPECT_EQ(answerer.Texts[0], QString::fromUtf8("请先停止任务!"));
  EXPECT_EQ(answerer.Captions[0], "Callforge");
}

}  // namespace
}  // namespace callforge::test

namespace callforge::test {
namespace {

TEST(FileDialog, PairedFilterBecomesQtFilter) {
  EXPECT_EQ(QtFilter("wave Files (*.wav)|*.wav|all file (*.*)|*.*||"),
            "wave Files (*.wav);;all file (*)");
  EXPECT_EQ(QtFilter("Text|*.txt;*.lst||"), "Text (*.txt *.lst)");
  EXPECT_EQ(QtFilter(""), "");
}

TEST(FileDialog, HookStandsInForTheDialog) {
  FileDialogMode seenMode = FileDialogMode::Save;
  QString seenFilter;
  FileDialogHook = [&](FileDialogMode mode, const QString& filter) {
    seenMode = mode;
    seenFilter = filter;
    return QString("/tmp/x.wav");
  };
  EXPECT_EQ(ChooseOpenFile(nullptr, "wave Files (*.wav)|*.wav||"), "/tmp/x.wav");
  EXPECT_EQ(seenMode, FileDialogMode::Open);
  EXPECT_EQ(seenFilter, "wave Files (*.wav)");
  FileDialogHook = [](FileDialogMode, const QString&) { return QString(); };
  EXPECT_TRUE(ChooseSaveFile(nullptr, "all (*.*)|*.*||").isEmpty());
  FileDialogHook = nullptr;
}

// Native dialogs (GNOME, KDE, the portals) take only the patterns in each filter's parentheses:
// the every-file choice of each of the program's filters must hold a pattern that lists a name
// without a dot, and the text files choice must not.
TEST(FileDialog, EveryFilePatternListsNamesWithoutADot) {
  const auto patterns = [](const QString& filter) {
    const qsizetype open = filter.lastIndexOf('('), close = filter.lastIndexOf(')');
    return filter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts);
  };
  const auto lists = [&](const QString& filter, const QString& name) {
    for (const QString& p : patterns(filter))
      if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(p))
              .match(name)
              .hasMatch())
        return true;
    return false;
  };
  for (const char* paired : {"txt Files (*.txt)|*.txt|all file (*.*)|*.*||",
                             "text Files (*.txt)|*.txt|all file (*.*)|*.*||",
                             "wave Files (*.wav)|*.wav|all file (*.*)|*.*||"}) {
    SCOPED_TRACE(paired);
    const QStringList filters = QtFilter(paired).split(";;");
    ASSERT_EQ(filters.size(), 2);
    EXPECT_TRUE(filters[1].startsWith("all file ("));
    for (const char* name : {"numbers", "list.txt", "prompt.wav", "a.b.c"})
      EXPECT_TRUE(lists(filters[1], name)) << name;
    EXPECT_FALSE(lists(filters[0], "numbers"));
  }
}

// "all file (*.*)" is every file, as on the system the filters were written for: a number list
// saved without an extension is listed too. The text files choice still lists only *.txt.
TEST(FileDialog, AllFilesChoiceListsNamesWithoutAnExtension) {
  App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const char* name : {"numbers", "list.txt"}) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  struct Case {
    FileDialogMode Mode;
    int KeyDowns;  // filter choices moved down from the first
    QStringList Listed;
  } const cases[] = {
      {FileDialogMode::Open, 0, {"list.txt"}},
      {FileDialogMode::Open, 1, {"list.txt", "numbers"}},
      {FileDialogMode::Save, 1, {"list.txt", "numbers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.KeyDowns);
    QStringList listed;
    bool answered = false;
    QTimer::singleShot(20, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      // The operator picks the choice in the file type box, then goes to the folder.
      auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
      ASSERT_NE(types, nullptr);
      for (int i = 0; i < c.KeyDowns; ++i) QTest::keyClick(types, Qt::Key_Down);
      dialog->setDirectory(dir.path());
      auto* model = dialog->findChild<QFileSystemModel*>();
      ASSERT_NE(model, nullptr);
      const QModelIndex root = model->index(dir.path());
      for (int i = 0; i < 200 && model->rowCount(root) < c.Listed.size(); ++i) Pump(10);
      Pump(50);
      for (int row = 0; row < model->rowCount(root); ++row)
        listed << model->fileName(model->index(row, 0, root));
      listed.sort();
      answered = true;
      dialog->reject();
    });
    const QString chosen =
        c.Mode == FileDialogMode::Open
            ? ChooseOpenFile(nullptr, "txt Files (*.txt)|*.txt|all file (*.*)|*.*||")
            : ChooseSaveFile(nullptr, "text Files (*.txt)|*.txt|all file (*.*)|*.*||");
    ASSERT_TRUE(answered);
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_EQ(listed.join(", ").toStdString(), c.Listed.join(", ").toStdString());
  }
}

// A name typed without a suffix takes the one of the file type chosen in the save dialog.
TEST(FileDialog, SavedNameTakesTheSuffixOfTheChosenType) {
  App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const char* paired = "csv Files (*.csv)|*.csv|xlsx Files (*.xlsx)|*.xlsx|all file (*.*)|*.*||";
  struct Case {
    int KeyDowns;
    const char* Typed;
    const char* Saved;
  } const cases[] = {
      {0, "report", "report.csv"},
      {1, "report", "report.xlsx"},
      {2, "report", "report.csv"},
      {1, "report.csv", "report.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.KeyDowns);
    QTimer::singleShot(20, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      dialog->setDirectory(dir.path());
      auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
      ASSERT_NE(types, nullptr);
      for (int i = 0; i < c.KeyDowns; ++i) QTest::keyClick(types, Qt::Key_Down);
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(QString::fromUtf8(c.Typed));
      QMetaObject::invokeMethod(dialog, "accept");
    });
    const QString chosen = ChooseSaveFile(nullptr, paired, "csv");
    EXPECT_EQ(chosen.toStdString(), QDir(dir.path()).filePath(c.Saved).toStdString());
  }
}

}  // namespace
}  // namespace callforge::test
