/*
 * Runs the device settings view: a scroll area that holds a form built from a dialog-unit
 * template, with a tab bar above it that switches to two more pages read from the program's own
 * settings file. OnInitialUpdate must run first, because it builds the form, sets form_ and copies
 * doc_.Settings into values_. Until then ShowPage, OnCommand, ShowValues, ReadBack and OnDefaults
 * do nothing. Fields() pairs each control id with a member of values_. ShowField copies values
 * into controls and ReadBack copies them back, and OnSave writes the result with SaveSettings.
 * ShowPage swaps the scrolled widget and keeps the pages it takes out hidden as children, so they
 * can be shown again.
 */
#include "ui/form_setting.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTabBar>

#include "ui/dialog_template.h"
#include "ui/form_setting_pages.h"
#include "ui/form_text.h"
#include "ui/message_box.h"

namespace callforge {

namespace {

// The form's size in dialog units. OnInitialUpdate converts it to pixels with the template font,
// and the scroll area keeps that size and scrolls when the pane is smaller.
constexpr int kTemplateWidth = 532;
constexpr int kTemplateHeight = 393;
// Every static label in the template carries this flag.
constexpr unsigned kLabel = CfNoWrap;

// Template 314, in dialog units. Labels get the room up to the control they name.
const ControlSpec kSettingTemplate[] = {
    {-1, ControlKind::GroupBox, "呼叫设置", 13, 9, 500, 112, CfNone},
    {-1, ControlKind::Static, "增加前缀", 31, 30, 48, 10, kLabel},
    {1035, ControlKind::Edit, nullptr, 82, 24, 74, 16, CfNone},
    {-1, ControlKind::Static, "拨号间隔       最小", 32, 54, 78, 10, kLabel},
    {1005, ControlKind::Edit, nullptr, 112, 49, 21, 16, CfNone},
    {-1, ControlKind::Static, "秒    最大", 137, 53, 40, 10, kLabel},
    {1006, ControlKind::Edit, nullptr, 178, 49, 22, 16, CfNone},
    {-1, ControlKind::Static, "秒", 203, 53, 12, 10, kLabel},
    {-1, ControlKind::Static, "最大等待接通时间", 31, 79, 72, 10, kLabel},
    {1007, ControlKind::Edit, nullptr, 104, 75, 31, 16, CfNone},
    {-1, ControlKind::Static, "秒", 141, 79, 12, 10, kLabel},
    {-1, ControlKind::Static, "最大等待振铃时间", 175, 79, 73, 10, kLabel},
    {1010, ControlKind::Edit, nullptr, 249, 75, 31, 16, CfNone},
    {-1, ControlKind::Static, "秒", 285, 78, 12, 10, kLabel},
    {-1, ControlKind::Static, "最大通话时间", 32, 102, 70, 10, kLabel},
    {1008, ControlKind::Edit, nullptr, 104, 97, 31, 16, CfNone},
    {-1, ControlKind::Static, "秒", 142, 102, 12, 10, kLabel},
    {-1, ControlKind::Static, "IVR播放时间", 172, 100, 48, 10, kLabel},
    {1012, ControlKind::Edit, nullptr, 221, 97, 22, 16, CfNone},
    {-1, ControlKind::Static, "秒", 247, 100, 12, 10, kLabel},
    {1038, ControlKind::CheckBox, "通话录音", 347, 29, 48, 10, CfNone},
    {1039, ControlKind::CheckBox, "接收按键", 348, 53, 48, 10, CfNone},

    {-1, ControlKind::GroupBox, "外呼时间段控制", 13, 127, 212, 112, CfNone},
    {1011, ControlKind::CheckBox, "    从:", 29, 144, 41, 10, CfNone},
    {1009, ControlKind::Edit, nullptr, 71, 141, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 94, 144, 6, 10, kLabel},
    {1014, ControlKind::Edit, nullptr, 104, 141, 19, 16, CfNone},
    {-1, ControlKind::Static, "到:", 143, 144, 14, 10, kLabel},
    {1015, ControlKind::Edit, nullptr, 158, 141, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 180, 144, 6, 10, kLabel},
    {1016, ControlKind::Edit, nullptr, 190, 141, 19, 16, CfNone},
    {1018, ControlKind::CheckBox, "    从:", 29, 167, 41, 10, CfNone},
    {1017, ControlKind::Edit, nullptr, 71, 164, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 94, 167, 6, 10, kLabel},
    {1019, ControlKind::Edit, nullptr, 104, 164, 19, 16, CfNone},
    {-1, ControlKind::Static, "到:", 143, 167, 14, 10, kLabel},
    {1020, ControlKind::Edit, nullptr, 158, 164, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 180, 167, 6, 10, kLabel},
    {1021, ControlKind::Edit, nullptr, 190, 164, 19, 16, CfNone},
    {1023, ControlKind::CheckBox, "    从:", 29, 192, 41, 10, CfNone},
    {1022, ControlKind::Edit, nullptr, 71, 189, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 94, 192, 6, 10, kLabel},
    {1024, ControlKind::Edit, nullptr, 104, 189, 19, 16, CfNone},
    {-1, ControlKind::Static, "到:", 143, 192, 14, 10, kLabel},
    {1025, ControlKind::Edit, nullptr, 158, 189, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 180, 192, 6, 10, kLabel},
    {1026, ControlKind::Edit, nullptr, 190, 189, 19, 16, CfNone},
    {1028, ControlKind::CheckBox, "    从:", 29, 216, 41, 10, CfNone},
    {1027, ControlKind::Edit, nullptr, 71, 213, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 94, 216, 6, 10, kLabel},
    {1029, ControlKind::Edit, nullptr, 104, 213, 19, 16, CfNone},
    {-1, ControlKind::Static, "到:", 143, 216, 14, 10, kLabel},
    {1030, ControlKind::Edit, nullptr, 158, 213, 19, 16, CfNone},
    {-1, ControlKind::Static, ":", 180, 216, 6, 10, kLabel},
    {1031, ControlKind::Edit, nullptr, 190, 213, 19, 16, CfNone},

    {-1, ControlKind::GroupBox, "用户短信", 249, 127, 264, 112, CfNone},
    {1040, ControlKind::Edit, nullptr, 257, 145, 249, 89, CfNone},

    {-1, ControlKind::GroupBox, "外呼结束短信通知设置", 13, 244, 501, 102, CfNone},
    {-1, ControlKind::Static, "管理员号码", 29, 271, 62, 10, kLabel},
    {1032, ControlKind::Edit, nullptr, 93, 268, 87, 16, CfNone},
    {1034, ControlKind::CheckBox, "短信通知管理员", 240, 270, 72, 10, CfNone},
    {-1, ControlKind::Static, "短信内容", 30, 293, 40, 10, kLabel},
    {1033, ControlKind::Edit, nullptr, 71, 293, 430, 49, CfNone},

    {CFormSetting::IdDefaults, ControlKind::Button, "默认值", 201, 358, 43, 19, CfNone},
    {CFormSetting::IdSave, ControlKind::Button, "保存", 286, 358, 43, 19, CfNone},
};

// The two message boxes are tall but hold one line: their text starts at the top.
const int kTallEdits[] = {1040, 1033};

}  // namespace

// Builds only the frame and the page bar. The form waits for OnInitialUpdate, so form_ stays null
// until then and tab changes are ignored.
CFormSetting::CFormSetting(CCallforgeDoc& doc, Engine& engine, QWidget* parent)
    : QScrollArea(parent), doc_(doc), engine_(engine) {
  // The form keeps its template size; the pane scrolls it when it is smaller.
  setWidgetResizable(false);
  setFrameShape(QFrame::NoFrame);
  // The page bar sits in a margin above the scrolled page.
  pageBar_ = new QTabBar(this);
  pageBar_->setObjectName("pages");
  for (const char* label : {"话机设置", "SIM卡保护", "呼叫规则"})
    pageBar_->addTab(QString::fromUtf8(label));
  // Tabs keep their natural width instead of being stretched across the whole bar.
  pageBar_->setExpanding(false);
  // The top viewport margin equals the bar's height, which leaves a strip above the scrolled page;
  // resizeEvent places the bar in that strip.
  setViewportMargins(0, pageBar_->sizeHint().height(), 0, 0);
  // A user's tab change shows that page. When ShowPage moves the bar itself, it blocks the signal,
  // so this path runs only for clicks.
  connect(pageBar_, &QTabBar::currentChanged, this, [this](int page) { ShowPage(page); });
}

// The bar is a direct child of the scroll area, not of its viewport, so nothing lays it out; it is
// stretched across the full width at the height reserved by the constructor's margin.
void CFormSetting::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  pageBar_->setGeometry(0, 0, width(), pageBar_->sizeHint().height());
}

// Returns at once before the form exists, for the page already shown, or for an index outside
// 0..2. For example, the first switch to page 1 builds a CFormSimGuard, shows it and then loads
// its file. Switching back to page 1 later reuses that page without reading the file again.
void CFormSetting::ShowPage(int page) {
  if (!form_ || page == page_ || page < PageDevice || page > PageRules) return;
  QWidget* want = form_;
  // Marks a page built in this call, so its file is read only once, after it is visible.
  bool fresh = false;
  if (page == PageSims) {
    if (!simPage_) {
      simPage_ = new CFormSimGuard(doc_, engine_, this);
      // The path must be set before Load, which reads from it.
      simPage_->FilePath = OwnSettingsPath;
      fresh = true;
    }
    want = simPage_;
  } else if (page == PageRules) {
    if (!rulesPage_) {
      rulesPage_ = new CFormRules(engine_, this);
      rulesPage_->FilePath = OwnSettingsPath;
      fresh = true;
    }
    want = rulesPage_;
  }
  // The scroll area gives the page it held back, kept hidden for the next turn.
  if (QWidget* old = takeWidget()) {
    // Re-parenting to the view keeps the taken widget owned, so it is deleted along with the view
    // rather than left loose.
    old->setParent(this);
    old->hide();
  }
  setWidget(want);
  want->show();
  page_ = page;
  {
    // Keeps setCurrentIndex from emitting currentChanged when ShowPage was called from code rather
    // than by a click.
    const QSignalBlocker quiet(pageBar_);
    pageBar_->setCurrentIndex(page);
  }
  // Its file read once it is on show, so a message about it has the page behind it.
  if (fresh) static_cast<CSettingsFilePage*>(want)->Load();
}

// Builds the form once, sizes it in pixels, top-aligns the tall edits, wires the two buttons,
// hands the form to the scroll area and fills it from the stored settings.
void CFormSetting::OnInitialUpdate() {
  // The same font is used to build the controls and to convert units, so the positions and the
  // overall size agree.
  const QFont font = TemplateFont("宋体", 9);
  auto* form = new QWidget;
  BuildControls(form, kSettingTemplate, font);
  form->resize(DialogUnitsToPixels(font, kTemplateWidth, kTemplateHeight));
  for (int id : kTallEdits) {
    // An id the template did not build yields null and is skipped.
    if (auto* edit = FindControl<QLineEdit>(form, id))
      edit->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  // The ids are converted to int so both enum values form one list. A click on "保存" calls
  // OnCommand(1036), which saves.
  for (int id : {int{IdSave}, int{IdDefaults}}) {
    if (auto* button = FindControl<QPushButton>(form, id))
      connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
  }
  setWidget(form);
  // form_ is set only after setWidget, so it marks a finished form; page_ is still PageDevice.
  form_ = form;

  // values_ is a copy, so edits reach doc_.Settings only through SaveSettings.
  values_ = SettingsFormFrom(doc_.Settings);
  ShowValues();
}

// Returns false both before the form exists and for ids that are not its buttons, so the caller
// can route the command elsewhere.
bool CFormSetting::OnCommand(int id) {
  if (!form_) return false;
  switch (id) {
    case IdSave:
      OnSave();
      return true;
    case IdDefaults:
      OnDefaults();
      return true;
    default:
      return false;
  }
}

// Builds a new list on each call of pointers into values_. The list order is the reading order,
// and ReadBack stops at the first bad number. If box 1006 holds "abc", then 1035 and 1005 are
// already stored, while 1006 and every later entry, 1010 among them, keep their earlier values.
std::vector<CFormSetting::Field> CFormSetting::Fields() {
  SettingsForm& v = values_;
  // Each Type must match its member, because ShowField and ReadBack cast Value by it: Text to
  // std::string, Number to uint32_t and Check to int.
  const FieldType T = FieldType::Text, N = FieldType::Number, C = FieldType::Check;
  return {
      {1035, T, &v.AddPrefix},
      {1005, N, &v.CallPauseMin},
      {1006, N, &v.CallPauseMax},
      {1007, N, &v.MaxAlert},
      {1008, N, &v.MaxTalking},
      {1012, N, &v.RecordDelay},
      {1011, C, &v.ScheduleEnable[0]},
      {1018, C, &v.ScheduleEnable[1]},
      {1023, C, &v.ScheduleEnable[2]},
      {1028, C, &v.ScheduleEnable[3]},
      {1009, N, &v.ScheduleStartHour[0]},
      {1017, N, &v.ScheduleStartHour[1]},
      {1022, N, &v.ScheduleStartHour[2]},
      {1027, N, &v.ScheduleStartHour[3]},
      {1015, N, &v.ScheduleEndHour[0]},
      {1020, N, &v.ScheduleEndHour[1]},
      {1025, N, &v.ScheduleEndHour[2]},
      {1030, N, &v.ScheduleEndHour[3]},
      {1014, N, &v.ScheduleStartMinute[0]},
      {1019, N, &v.ScheduleStartMinute[1]},
      {1024, N, &v.ScheduleStartMinute[2]},
      {1029, N, &v.ScheduleStartMinute[3]},
      {1016, N, &v.ScheduleEndMinute[0]},
      {1021, N, &v.ScheduleEndMinute[1]},
      {1026, N, &v.ScheduleEndMinute[2]},
      {1031, N, &v.ScheduleEndMinute[3]},
      {1032, T, &v.ManagerNumber},
      {1033, T, &v.NoticeSmsContent},
      {1034, C, &v.NoticeSmsSendFlag},
      {1010, N, &v.MaxPdd},
      {1038, C, &v.VoiceRecord},
      {1039, C, &v.ReceiveDtmf},
      {1040, T, &v.CustomerSmsContent},
  };
}

// Text values are kept GBK-encoded and converted with FromGbk, matching ToGbk in ReadBack. A box
// is ticked only for the value 1; any other value shows unticked, and reading it back stores 0.
void CFormSetting::ShowField(const Field& field) {
  switch (field.Type) {
    case FieldType::Text:
      if (auto* edit = FindControl<QLineEdit>(form_, field.Id))
        edit->setText(FromGbk(*static_cast<std::string*>(field.Value)));
      break;
    case FieldType::Number:
      if (auto* edit = FindControl<QLineEdit>(form_, field.Id))
        edit->setText(QString::number(*static_cast<uint32_t*>(field.Value)));
      break;
    case FieldType::Check:
      if (auto* box = FindControl<QCheckBox>(form_, field.Id))
        box->setChecked(*static_cast<int*>(field.Value) == 1);
      break;
  }
}

void CFormSetting::ShowValues() {
  if (!form_) return;
  for (const Field& field : Fields()) ShowField(field);
}

// A control missing from the form leaves its value untouched. Only number boxes can fail; text and
// ticks are taken as they are.
bool CFormSetting::ReadBack() {
  if (!form_) return false;
  for (const Field& field : Fields()) {
    switch (field.Type) {
      case FieldType::Text:
        if (auto* edit = FindControl<QLineEdit>(form_, field.Id))
          *static_cast<std::string*>(field.Value) = ToGbk(edit->text());
        break;
      case FieldType::Number:
        if (auto* edit = FindControl<QLineEdit>(form_, field.Id)) {
          // The number is scanned straight into the member of values_.
          if (!ScanUnsigned(edit->text(), *static_cast<uint32_t*>(field.Value))) {
            edit->setFocus();
            edit->selectAll();
            ShowMessage(this, QStringLiteral("请输入一个正整数。"));
            return false;
          }
        }
        break;
      case FieldType::Check:
        if (auto* box = FindControl<QCheckBox>(form_, field.Id))
          *static_cast<int*>(field.Value) = box->isChecked() ? 1 : 0;
        break;
    }
  }
  return true;
}

// The QPointer detects whether the view was deleted while ReadBack's message box ran its event
// loop. If it was, doc_ and values_ must not be touched.
void CFormSetting::OnSave() {
  QPointer<CFormSetting> self(this);
  ReadBack();
  // The message box above runs its own event loop; the view may have been rebuilt meanwhile.
  if (!self) return;
  // The write runs even when ReadBack returned false. A write failure only shows a message.
  if (!SaveSettings(doc_, values_, SettingsPath))
    ShowMessage(this, QString::fromUtf8(kSettingsWriteFailedMessage));
}

// Refills values_ and the controls only; doc_.Settings and the file change only on a later save.
void CFormSetting::OnDefaults() {
  if (!form_) return;
  SettingsDefaults(values_);
  // The key detection box is not part of the set: it keeps whatever tick it shows.
  for (const Field& field : Fields()) {
    // values_.ReceiveDtmf still takes its default here, but the next ReadBack overwrites it from
    // the box's tick.
    if (field.Id != 1039) ShowField(field);
  }
}

}  // namespace callforge
