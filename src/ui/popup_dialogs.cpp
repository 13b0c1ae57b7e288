/*
 * Builds the two job pop-ups and the About box from fixed control tables. Each constructor hands
 * its table, title, font size and size in dialog units to BuildDialog, which creates the controls
 * and fixes the window size. The pop-ups' public text fields reach their edit controls only when
 * ShowFields is called, so callers set the fields first.
 */
#include "ui/popup_dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/dialog_template.h"
#include "ui/pictures.h"

namespace callforge {

namespace {

constexpr Qt::WindowFlags kDialogFlags =
    Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// Template 325: 223 x 90 dialog units.
const ControlSpec kPopNumControls[] = {
    {-1, ControlKind::Static, "外呼号码:", 57, 30, 36, 8, CfNoWrap},
    {CDialogPopNum::IdNumber, ControlKind::Edit, "", 102, 27, 92, 14, CfReadOnly},
    {1, ControlKind::Button, "确定", 85, 62, 50, 14, CfDefault},
};

// Template 326: 317 x 215 dialog units. The content box is single-line, as the phone sends it.
const ControlSpec kSmsResultControls[] = {
    {-1, ControlKind::Static, "发送到:", 17, 18, 28, 8, CfNoWrap},
    {cDialogSmsResult::IdSentTo, ControlKind::Edit, "", 62, 15, 92, 14, CfReadOnly},
    {cDialogSmsResult::IdResult, ControlKind::Edit, "", 177, 15, 42, 14, CfReadOnly},
    {cDialogSmsResult::IdContent, ControlKind::Edit, "", 15, 36, 285, 143, CfReadOnly},
    {1, ControlKind::Button, "确定", 130, 186, 50, 14, CfDefault},
};

// Template 100: 170 x 62 dialog units.
const ControlSpec kAboutControls[] = {
    {-1, ControlKind::Icon, nullptr, 14, 14, 21, 20, CfNone},
    {-1, ControlKind::Static, "Callforge，1.0", 42, 14, 114, 8, CfNoWrap},
    {1, ControlKind::Button, "OK", 113, 41, 50, 14, CfDefault},
};

template <size_t N>
void BuildDialog(QDialog* dialog, const char* title, const ControlSpec (&specs)[N], int points,
                 int w, int h) {
  // Pixel size follows from this font, so the same table grows with the point size passed in.
  const QFont font = TemplateFont("MS Shell Dlg", points);
  BuildControls(dialog, specs, font);
  dialog->setFixedSize(DialogUnitsToPixels(font, w, h));
  dialog->setWindowTitle(QString::fromUtf8(title));
  dialog->setWindowIcon(ProgramIcon());
  if (auto* ok = FindControl<QPushButton>(dialog, 1))
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
}

}  // namespace

CDialogPopNum::CDialogPopNum(QWidget* parent) : QDialog(parent, kDialogFlags) {
  BuildDialog(this, "外呼接通", kPopNumControls, 8, 223, 90);
}

void CDialogPopNum::ShowFields() {
  if (auto* edit = FindControl<QLineEdit>(this, IdNumber)) edit->setText(NumberText);
}

cDialogSmsResult::cDialogSmsResult(QWidget* parent) : QDialog(parent, kDialogFlags) {
  BuildDialog(this, "短信发送结果", kSmsResultControls, 8, 317, 215);
}

void cDialogSmsResult::ShowFields() {
  if (auto* edit = FindControl<QLineEdit>(this, IdSentTo)) edit->setText(SentToText);
  // setText leaves the cursor at the end, which scrolls a long message to its tail; moving it to 0
  // shows the start instead.
  if (auto* edit = FindControl<QLineEdit>(this, IdContent)) {
    edit->setText(ContentText);
    edit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    edit->setCursorPosition(0);
  }
  if (auto* edit = FindControl<QLineEdit>(this, IdResult)) edit->setText(ResultText);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent, kDialogFlags) {
  BuildDialog(this, "About Callforge", kAboutControls, 9, 170, 62);
  // The icon control is built without text, so the label with empty text receives the 32-pixel
  // program picture and is resized to hold it.
  for (auto* label : findChildren<QLabel*>()) {
    if (label->text().isEmpty()) {
      label->setPixmap(ProgramPicture(32));
      label->resize(32, 32);
    }
  }
}

}  // namespace callforge
