/*
 * Builds an export dialog from a control spec list and keeps its state, the file name and an
 * ExportChoice, in step with the controls. Each tick, seconds edit, browse and export first calls
 * TakeControls to copy the controls into the state, and ShowState writes the state back into them.
 * Export hands that state and this dialog's table to ExportNumbers and closes the dialog only when
 * no failure text comes back. Every control lookup by id may yield null, so a dialog without a
 * given control keeps the earlier state for it.
 */
#include "ui/dialog_export_base.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "ui/file_dialog.h"
#include "ui/form_text.h"
#include "ui/message_box.h"

namespace callforge {

namespace {

// In dialog units, converted to pixels with the dialog font.
constexpr int kDialogWidth = 309;
constexpr int kDialogHeight = 177;

// The selection controls that "全部" greys; the incoming dialog has no 1045.
const int kSelectionControls[] = {
    CDialogExportBase::IdConnected, CDialogExportBase::IdKeys,   CDialogExportBase::IdTalkTime,
    CDialogExportBase::IdNoAnswer,  CDialogExportBase::IdFailed, CDialogExportBase::IdSeconds,
    CDialogExportBase::IdDoNotCall,
};

}  // namespace

CDialogExportBase::CDialogExportBase(const CCallforgeDoc& doc, ExportTable table,
                                     const char* caption, const ControlSpec* specs, size_t n,
                                     QWidget* parent)
    : QDialog(parent), doc_(doc), table_(table) {
  setWindowTitle(QString::fromUtf8(caption));
  const QFont font = TemplateFont("MS Shell Dlg", 8);
  BuildControls(this, specs, n, font);
  setFixedSize(DialogUnitsToPixels(font, kDialogWidth, kDialogHeight));

  if (auto* b = Control<QPushButton>(IdExport))
    connect(b, &QPushButton::clicked, this, [this] { OnExport(); });
  if (auto* b = Control<QPushButton>(IdCancel))
    connect(b, &QPushButton::clicked, this, &QDialog::reject);
  if (auto* b = Control<QPushButton>(IdBrowse))
    connect(b, &QPushButton::clicked, this, [this] { OnBrowse(); });
  if (auto* c = Control<QCheckBox>(IdAll))
    connect(c, &QCheckBox::clicked, this, [this] { OnAll(); });
  // IdAll is left out here: OnAll handles it and also greys the others.
  for (int id : {IdConnected, IdFailed, IdNoAnswer, IdKeys, IdTalkTime, IdDoNotCall}) {
    if (auto* c = Control<QCheckBox>(id))
      connect(c, &QCheckBox::clicked, this, [this] { OnSelectionChanged(); });
  }
  if (auto* e = Control<QLineEdit>(IdSeconds)) {
    // ShowState sets this text itself; the showing_ guard keeps that write from re-reading the
    // controls halfway through an update.
    connect(e, &QLineEdit::textChanged, this, [this] {
      if (!showing_) OnSelectionChanged();
    });
  }
  ShowState();
}

bool CDialogExportBase::TakeControls() {
  // A missing box yields the earlier value, so the state keeps it.
  auto ticked = [this](int id, bool earlier) {
    auto* c = Control<QCheckBox>(id);
    return c ? c->isChecked() : earlier;
  };
  const bool all = ticked(IdAll, choice_.All);
  const bool talkAtLeast = ticked(IdTalkTime, choice_.TalkAtLeast);
  // The seconds count only for the talk-time choice, and "全部" greys their box: an empty or
  // wrong box that nothing uses must not stand in the way.
  uint32_t seconds = choice_.Seconds;
  // On a parse failure the function returns before writing anything, the file name included.
  if (auto* e = Control<QLineEdit>(IdSeconds); e && talkAtLeast && !all) {
    if (!ScanUnsigned(e->text(), seconds)) {
      ShowMessage(this, QStringLiteral("请输入一个正整数。"));
      return false;
    }
  }
  // The state is written only after the seconds passed, so a rejected read changes nothing.
  if (auto* e = Control<QLineEdit>(IdFileName)) fileName_ = e->text();
  choice_.All = all;
  choice_.Connected = ticked(IdConnected, choice_.Connected);
  choice_.WithKeys = ticked(IdKeys, choice_.WithKeys);
  choice_.TalkAtLeast = talkAtLeast;
  choice_.Failed = ticked(IdFailed, choice_.Failed);
  choice_.NoAnswer = ticked(IdNoAnswer, choice_.NoAnswer);
  choice_.DoNotCall = ticked(IdDoNotCall, choice_.DoNotCall);
  choice_.Seconds = seconds;
  return true;
}

void CDialogExportBase::ShowState() {
  // Set for the whole write so textChanged from the seconds box is ignored.
  showing_ = true;
  if (auto* e = Control<QLineEdit>(IdFileName)) e->setText(fileName_);
  if (auto* e = Control<QLineEdit>(IdSeconds)) e->setText(QString::number(choice_.Seconds));
  const std::pair<int, bool> boxes[] = {
      {IdAll, choice_.All},
      {IdConnected, choice_.Connected},
      {IdKeys, choice_.WithKeys},
      {IdTalkTime, choice_.TalkAtLeast},
      {IdFailed, choice_.Failed},
      {IdNoAnswer, choice_.NoAnswer},
      {IdDoNotCall, choice_.DoNotCall},
  };
  for (const auto& [id, on] : boxes) {
    if (auto* c = Control<QCheckBox>(id)) c->setChecked(on);
  }
  showing_ = false;
}

void CDialogExportBase::OnBrowse() {
  QPointer<CDialogExportBase> self(this);
  // A destination: a name that does not exist yet may be chosen, and it is used as it stands.
  const QString path =
      ChooseSaveFile(this, "text Files (*.txt)|*.txt|all file (*.*)|*.*||", QString());
  // The dialog may be gone once the file chooser returns; the QPointer check stops use of a
  // deleted this. An empty path means no choice and keeps the old name.
  if (!self || path.isEmpty()) return;
  fileName_ = path;
  ShowState();
}

void CDialogExportBase::OnAll() {
  // Reads the controls first so the new All tick reaches choice_; the greyed boxes keep their
  // ticks.
  TakeControls();
  auto* all = Control<QCheckBox>(IdAll);
  // A dialog without the All box counts it as unticked and leaves every control enabled.
  const bool enable = !(all && all->isChecked());
  for (int id : kSelectionControls) {
    if (QWidget* w = Control<QWidget>(id)) w->setEnabled(enable);
  }
}

void CDialogExportBase::OnSelectionChanged() {
  // A rejected seconds box has already shown its message and left the earlier state, so the result
  // is not needed here.
  TakeControls();
}

void CDialogExportBase::OnExport() {
  QPointer<CDialogExportBase> self(this);
  // What the controls hold now counts, a file name typed just before included.
  if (!TakeControls()) return;
  // The name goes through QFile::encodeName into the local file-system encoding; a null return
  // means the export succeeded.
  const char* failure =
      ExportNumbers(doc_, table_, choice_, QFile::encodeName(fileName_).toStdString());
  if (failure) {
    ShowMessage(this, QString::fromUtf8(failure));
    return;
  }
  // The dialog is accepted only if it still exists after the export.
  if (!self) return;
  accept();
}

}  // namespace callforge
