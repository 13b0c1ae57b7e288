/*
 * Provides two pages, each editing its own part of one shared settings file. The base
 * CSettingsFilePage builds the number boxes, checks them and adds a Save button with a note. Load
 * shows the file's values through the subclass's ShowPart. Save rereads the whole file, lets
 * ReadPart overlay this page's part, writes the file, then calls Apply on the engine and shows
 * TakesEffectText. The SIM page has boxes for limits on every SIM and a table of per-IMSI
 * overrides. The rules page has retry counts plus a do-not-call key and a country code. The
 * kLimits and kRetry tables drive both building and reading, so box i always pairs with table
 * entry i.
 */
#include "ui/form_setting_pages.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "engine/sim_guard.h"
#include "records/journal.h"
#include "ui/message_box.h"

namespace callforge {

namespace {

// The limits of a SIM in the file's order: key, label, and where each structure keeps it.
struct LimitField {
  // The name under the file's section, used for object names and in error messages.
  const char* Key;
  const char* Label;  // on the page
  const char* Head;   // the table's column
  // Where the all-SIMs structure keeps this limit.
  int records::SimLimits::*All;
  // Where a single SIM's entry keeps it; an empty optional means the all-SIMs value applies.
  std::optional<int> records::SimEntry::*One;
};

// Index i gives the i-th box in all_ and the table column ColFirstLimit + i. For example,
// ColFirstLimit + 3 is min_gap_seconds.
const LimitField kLimits[] = {
    {"calls_per_day", "每日呼叫上限 (次)", "每日次数", &records::SimLimits::CallsPerDay,
     &records::SimEntry::CallsPerDay},
    {"talk_minutes_per_day", "每日通话上限 (分钟)", "每日分钟",
     &records::SimLimits::TalkMinutesPerDay, &records::SimEntry::TalkMinutesPerDay},
    {"calls_per_hour", "每小时呼叫上限 (次)", "每小时次数", &records::SimLimits::CallsPerHour,
     &records::SimEntry::CallsPerHour},
    {"min_gap_seconds", "两次呼叫最小间隔 (秒)", "间隔秒", &records::SimLimits::MinGapSeconds,
     &records::SimEntry::MinGapSeconds},
    {"random_gap_seconds", "间隔随机增加至多 (秒)", "随机秒", &records::SimLimits::RandomGapSeconds,
     &records::SimEntry::RandomGapSeconds},
    {"lock_after_calls", "连续失败或过短几次后锁定", "锁定次数",
     &records::SimLimits::LockAfterCalls, &records::SimEntry::LockAfterCalls},
    {"fast_fail_seconds", "拨号后几秒内未接通算失败", "失败秒",
     &records::SimLimits::FastFailSeconds, &records::SimEntry::FastFailSeconds},
    {"short_call_seconds", "通话少于几秒算过短", "过短秒", &records::SimLimits::ShortCallSeconds,
     &records::SimEntry::ShortCallSeconds},
    {"rest_hours", "锁定后休息 (小时)", "休息小时", &records::SimLimits::RestHours,
     &records::SimEntry::RestHours},
};

// Either Field is set, naming a plain member of RetryRules, or Rule and Part are set, naming a
// member inside one of its RetryRule members.
struct RetryField {
  const char* Key;
  const char* Label;
  int records::RetryRules::*Field = nullptr;
  int records::RetryRule::*Part = nullptr;
  records::RetryRule records::RetryRules::*Rule = nullptr;
};

// Index i pairs with retry_[i]. For example, "failed_attempts" resolves to Retry.Failed.Attempts.
const RetryField kRetry[] = {
    {"no_answer_delay_minutes", "无应答: 几分钟后重拨", nullptr, &records::RetryRule::DelayMinutes,
     &records::RetryRules::NoAnswer},
    {"no_answer_attempts", "无应答: 最多呼叫几次", nullptr, &records::RetryRule::Attempts,
     &records::RetryRules::NoAnswer},
    {"failed_delay_minutes", "呼叫失败: 几分钟后重拨", nullptr, &records::RetryRule::DelayMinutes,
     &records::RetryRules::Failed},
    {"failed_attempts", "呼叫失败: 最多呼叫几次", nullptr, &records::RetryRule::Attempts,
     &records::RetryRules::Failed},
    {"cut_delay_minutes", "话机或工作站中断: 几分钟后重拨", nullptr,
     &records::RetryRule::DelayMinutes, &records::RetryRules::Cut},
    {"cut_attempts", "话机或工作站中断: 最多呼叫几次", nullptr, &records::RetryRule::Attempts,
     &records::RetryRules::Cut},
    {"attempts_per_day", "每个号码每天最多呼叫几次", &records::RetryRules::AttemptsPerDay, nullptr,
     nullptr},
};

// Returns a reference so that ReadBox can write straight into the settings; Field being non-null
// chooses which form applies.
int& RetryValue(records::RetryRules& rules, const RetryField& f) {
  return f.Field ? rules.*(f.Field) : (rules.*(f.Rule)).*(f.Part);
}

// fromStdString reads the bytes as UTF-8.
QString Utf8(const std::string& text) {
  return QString::fromStdString(text);
}

std::string Trimmed(const QString& text) {
  return text.trimmed().toStdString();
}

// An empty optional becomes an empty cell, which the table reads as "same as above".
QString Count(const std::optional<int>& value) {
  return value ? QString::number(*value) : QString();
}

// Added to every check message, so the user knows the file was left as it was.
constexpr char kNotSaved[] = "; 没有保存";

}  // namespace

// ---- the page of a part of the file

CSettingsFilePage::CSettingsFilePage(Engine& engine, QWidget* parent)
    : QWidget(parent), engine_(engine) {}

// The box is named after its key, for example "sim_limits.calls_per_day", and is recorded in call
// order. The caller adds it to a layout.
QLineEdit* CSettingsFilePage::AddBox(std::vector<NumberBox>& boxes, QWidget* parent,
                                     const std::string& key, const char* label) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(Utf8(key));
  edit->setMaximumWidth(90);
  boxes.push_back({key, QString::fromUtf8(label), edit});
  return edit;
}

// Returns an empty string when the box is valid. Blank or whitespace-only text stores 0 without
// calling CheckCount. A bad value focuses and selects the box and returns "label (key): reason"
// with kNotSaved appended.
std::string CSettingsFilePage::ReadBox(const NumberBox& box, int* out) {
  const std::string text = Trimmed(box.Edit->text());
  // An empty box is off, as 0 is.
  const std::string wrong = text.empty() ? std::string() : records::CheckCount(text, out);
  if (text.empty()) *out = 0;
  if (wrong.empty()) return {};
  box.Edit->setFocus();
  box.Edit->selectAll();
  return box.Label.toStdString() + " (" + box.Key + "): " + wrong + kNotSaved;
}

// Called once, at the end of each subclass constructor. The page's content goes above a row
// holding Save and a note that takes the spare width, followed by a hint line. save_ and note_
// exist only from here on.
void CSettingsFilePage::Finish(QWidget* content) {
  auto* column = new QVBoxLayout(this);
  column->addWidget(content);
  auto* row = new QHBoxLayout;
  save_ = new QPushButton(QString::fromUtf8("保存"), this);
  save_->setObjectName("save");
  note_ = new QLabel(this);
  note_->setObjectName("note");
  row->addWidget(save_);
  row->addWidget(note_, 1);
  column->addLayout(row);
  auto* file = new QLabel(
      QString::fromUtf8("保存到 devcfg.txt 旁的 callforge.toml; 0 或空 = 不限制/关闭。"), this);
  column->addWidget(file);
  column->addStretch(1);
  connect(save_, &QPushButton::clicked, this, [this] { Save(); });
}

QString CSettingsFilePage::Note() const {
  return note_ ? note_->text() : QString();
}

// The file's values are shown even when loading reports an error, and the message appears only
// after they are in the boxes. The note from any earlier save is cleared.
void CSettingsFilePage::Load() {
  const records::CallforgeSettingsLoad load = records::LoadCallforgeSettings(FilePath);
  ShowPart(load.Settings);
  if (note_) note_->clear();
  if (!load.Error.empty()) ShowMessage(this, Utf8(load.Error));
}

// Rereads the file so that the other page's part is written back as it stands on disk, not as it
// was when this page was loaded. A check failure returns before anything is written.
bool CSettingsFilePage::Save() {
  QPointer<CSettingsFilePage> self(this);
  // The other page's part as the file holds it now.
  records::CallforgeSettings settings = records::LoadCallforgeSettings(FilePath).Settings;
  const std::string wrong = ReadPart(settings);
  if (!wrong.empty()) {
    ShowMessage(this, Utf8(wrong));
    return false;
  }
  std::string error;
  if (!records::SaveCallforgeSettings(FilePath, settings, &error)) {
    ShowMessage(this, Utf8(error));
    return false;
  }
  // If the page was deleted while a message box's loop ran, the file stays saved, but Apply and
  // the note are skipped.
  if (!self) return true;
  // Runs only after a successful write, so the engine never works with values the file does not
  // hold.
  Apply(settings);
  note_->setText(TakesEffectText());
  return true;
}

// ---- "SIM卡保护"

CFormSimGuard::CFormSimGuard(CCallforgeDoc& doc, Engine& engine, QWidget* parent)
    : CSettingsFilePage(engine, parent), doc_(doc) {
  setObjectName("simguard");
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);

  // One box per kLimits entry, in table order, keyed "sim_limits.<key>".
  auto* all = new QGroupBox(QString::fromUtf8("所有 SIM 卡"), content);
  auto* form = new QFormLayout(all);
  for (const LimitField& f : kLimits)
    form->addRow(QString::fromUtf8(f.Label),
                 AddBox(all_, all, std::string("sim_limits.") + f.Key, f.Label));
  column->addWidget(all);

  auto* each = new QGroupBox(QString::fromUtf8("每张 SIM 卡 (空格 = 同上)"), content);
  auto* eachColumn = new QVBoxLayout(each);
  // The columns are IMSI, name, then one per limit starting at ColFirstLimit.
  table_ = new QTableWidget(0, ColFirstLimit + static_cast<int>(std::size(kLimits)), each);
  table_->setObjectName("sims");
  QStringList heads{QStringLiteral("IMSI"), QString::fromUtf8("名称")};
  for (const LimitField& f : kLimits) heads << QString::fromUtf8(f.Head);
  table_->setHorizontalHeaderLabels(heads);
  table_->verticalHeader()->hide();
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Whole single rows are selected, so the current row is what "删除" removes.
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setColumnWidth(ColImsi, 130);
  table_->setMinimumHeight(150);
  eachColumn->addWidget(table_);
  auto* buttons = new QHBoxLayout;
  auto* add = new QPushButton(QString::fromUtf8("添加"), each);
  add->setObjectName("add");
  auto* remove = new QPushButton(QString::fromUtf8("删除"), each);
  remove->setObjectName("remove");
  connect(add, &QPushButton::clicked, this, &CFormSimGuard::AddRow);
  connect(remove, &QPushButton::clicked, this, &CFormSimGuard::RemoveChosenRow);
  buttons->addWidget(add);
  buttons->addWidget(remove);
  buttons->addStretch(1);
  eachColumn->addLayout(buttons);
  column->addWidget(each);
  Finish(content);
  // The scroll area is not widget-resizable, so this size holds and the pane scrolls around it.
  resize(760, 640);
}

// Gives every cell an item, so table_->item() is never null for rows made here; ShowPart relies on
// this when it sets text.
void CFormSimGuard::AddRow() {
  const int row = table_->rowCount();
  table_->insertRow(row);
  for (int c = 0; c < table_->columnCount(); ++c) table_->setItem(row, c, new QTableWidgetItem);
  table_->setCurrentCell(row, ColImsi);
}

// With no current row (-1) nothing is removed.
void CFormSimGuard::RemoveChosenRow() {
  const int row = table_->currentRow();
  if (row >= 0) table_->removeRow(row);
}

// Fills the all-SIMs boxes by index, then rebuilds the table from scratch with one row per known
// IMSI. A std::set keeps those rows sorted and drops duplicates.
void CFormSimGuard::ShowPart(const records::CallforgeSettings& settings) {
  for (size_t i = 0; i < all_.size(); ++i)
    all_[i].Edit->setText(QString::number(settings.AllSims.*(kLimits[i].All)));
  // The SIMs the file names, those of the phones found and those the journal knows.
  std::set<std::string> imsis;
  for (const auto& [imsi, entry] : settings.Sims) imsis.insert(imsi);
  // Clamped to kSlotCount so that doc_.Ports is never indexed past its slots.
  const unsigned found = std::min<unsigned>(doc_.PhonesFound, kSlotCount);
  for (unsigned i = 0; i < found; ++i) {
    const PortEntry& port = doc_.Ports[i];
    // The IMSI field is a fixed char array; strnlen stops at its size when there is no terminator.
    const std::string imsi(port.Imsi, strnlen(port.Imsi, sizeof port.Imsi));
    if (records::IsImsi(imsi)) imsis.insert(imsi);
  }
  if (engine_.Log)
    for (const std::string& imsi : engine_.Log->KnownSims())
      if (records::IsImsi(imsi)) imsis.insert(imsi);
  table_->setRowCount(0);
  for (const std::string& imsi : imsis) {
    const int row = table_->rowCount();
    AddRow();
    table_->item(row, ColImsi)->setText(Utf8(imsi));
    auto it = settings.Sims.find(imsi);
    // A SIM the file does not name shows only its IMSI, with every other cell empty, meaning it
    // follows the all-SIMs limits.
    if (it == settings.Sims.end()) continue;
    table_->item(row, ColName)->setText(Utf8(it->second.Name));
    for (size_t i = 0; i < std::size(kLimits); ++i)
      table_->item(row, ColFirstLimit + static_cast<int>(i))
          ->setText(Count(it->second.*(kLimits[i].One)));
  }
  // Leaves no row chosen, so "删除" does nothing until the user picks one.
  table_->setCurrentCell(-1, -1);
}

// Checks the all-SIMs boxes first, then each row, and stops at the first error. A row whose IMSI
// and other cells are all empty is skipped. A row with only a valid IMSI passes the checks and
// counts toward duplicates, but writes no section.
std::string CFormSimGuard::ReadPart(records::CallforgeSettings& settings) {
  for (size_t i = 0; i < all_.size(); ++i) {
    const std::string wrong = ReadBox(all_[i], &(settings.AllSims.*(kLimits[i].All)));
    if (!wrong.empty()) return wrong;
  }
  std::map<std::string, records::SimEntry> sims;
  std::set<std::string> seen;
  for (int row = 0; row < table_->rowCount(); ++row) {
    // Tolerates a missing item by reading it as an empty cell.
    auto cell = [&](int column) {
      const QTableWidgetItem* item = table_->item(row, column);
      return item ? Trimmed(item->text()) : std::string();
    };
    // Moves focus to the bad cell. Rows are counted from 1 in the message.
    auto wrongAt = [&](int column, const std::string& key, const std::string& what) {
      table_->setCurrentCell(row, column);
      table_->setFocus();
      return "第 " + std::to_string(row + 1) + " 行 " + key + ": " + what + kNotSaved;
    };
    const std::string imsi = cell(ColImsi);
    records::SimEntry entry;
    entry.Name = cell(ColName);
    bool any = !entry.Name.empty();
    for (size_t i = 0; i < std::size(kLimits); ++i) {
      const int column = ColFirstLimit + static_cast<int>(i);
      const std::string text = cell(column);
      // An empty cell leaves the optional unset, so the all-SIMs value applies.
      if (text.empty()) continue;
      int value = 0;
      const std::string wrong = records::CheckCount(text, &value);
      // The key is shaped as in the file, sims."<imsi>".<key>, and is used only in the message.
      const std::string key = "sims.\"" + imsi + "\"." + kLimits[i].Key;
      if (!wrong.empty()) return wrongAt(column, key, wrong);
      entry.*(kLimits[i].One) = value;
      any = true;
    }
    if (imsi.empty() && !any) continue;  // a row added and left empty
    if (!records::IsImsi(imsi))
      return wrongAt(ColImsi, "IMSI \"" + imsi + "\"", records::kNotImsiText);
    if (!seen.insert(imsi).second) return wrongAt(ColImsi, "IMSI " + imsi, "在表中出现两次");
    // A SIM with neither a name nor a limit of its own needs no section.
    if (any) sims[imsi] = entry;
  }
  // Replaces the whole map, so SIMs removed from the table or emptied lose their sections in the
  // file.
  settings.Sims = std::move(sims);
  return {};
}

void CFormSimGuard::Apply(const records::CallforgeSettings& settings) {
  if (engine_.Sims) engine_.Sims->Configure(settings);
}

QString CFormSimGuard::TakesEffectText() const {
  // In a fleet the fleet's limits hold (each claim checks them); the file's hold alone.
  if (engine_.Sims && engine_.Sims->LimitsHeldElsewhere())
    return QString::fromUtf8(
        "已保存; 本机在车队中, 现按车队的限额工作, 这些限额在单独工作时生效。");
  return QString::fromUtf8(engine_.Sims ? "已保存, 立即生效 (callforge-station 下次启动时生效)。"
                                        : "已保存, 下次启动时生效。");
}

// ---- "呼叫规则"

CFormRules::CFormRules(Engine& engine, QWidget* parent) : CSettingsFilePage(engine, parent) {
  setObjectName("rules");
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  // One box per kRetry entry, in order, keyed "retry.<key>".
  auto* retry = new QGroupBox(QString::fromUtf8("重拨 (次数含第一次; 0 或 1 = 不重拨)"), content);
  auto* form = new QFormLayout(retry);
  for (const RetryField& f : kRetry)
    form->addRow(QString::fromUtf8(f.Label),
                 AddBox(retry_, retry, std::string("retry.") + f.Key, f.Label));
  column->addWidget(retry);
  auto* dnc = new QGroupBox(QString::fromUtf8("免打扰号码"), content);
  auto* dncForm = new QFormLayout(dnc);
  // These two are not counts, so they bypass AddBox and are checked separately in ReadPart; their
  // object names double as keys in messages.
  optOutKey_ = new QLineEdit(dnc);
  optOutKey_->setObjectName("do_not_call.opt_out_key");
  optOutKey_->setMaximumWidth(90);
  countryCode_ = new QLineEdit(dnc);
  countryCode_->setObjectName("do_not_call.country_code");
  countryCode_->setMaximumWidth(90);
  dncForm->addRow(QString::fromUtf8("退订按键 (0-9, * 或 #; 空 = 关闭)"), optOutKey_);
  dncForm->addRow(QString::fromUtf8("本国国家代码 (比较号码用)"), countryCode_);
  column->addWidget(dnc);
  Finish(content);
  resize(560, 480);
}

void CFormRules::ShowPart(const records::CallforgeSettings& settings) {
  // A copy is taken because RetryValue needs a non-const structure.
  records::RetryRules rules = settings.Retry;
  for (size_t i = 0; i < retry_.size(); ++i)
    retry_[i].Edit->setText(QString::number(RetryValue(rules, kRetry[i])));
  const char key = settings.DoNotCall.OptOutKey;
  // A key of 0 means off and shows as an empty box.
  optOutKey_->setText(key ? QString(QChar::fromLatin1(key)) : QString());
  countryCode_->setText(Utf8(settings.DoNotCall.CountryCode));
}

// Retry values are written straight into settings.Retry. The opt-out key is written by
// CheckOptOutKey, and the country code is stored only after its check passes. The first failure
// returns a "label (object name): reason" message.
std::string CFormRules::ReadPart(records::CallforgeSettings& settings) {
  for (size_t i = 0; i < retry_.size(); ++i) {
    const std::string wrong = ReadBox(retry_[i], &RetryValue(settings.Retry, kRetry[i]));
    if (!wrong.empty()) return wrong;
  }
  auto refuse = [&](QLineEdit* edit, const char* label, const std::string& what) {
    edit->setFocus();
    edit->selectAll();
    return std::string(label) + " (" + edit->objectName().toStdString() + "): " + what + kNotSaved;
  };
  const std::string key = Trimmed(optOutKey_->text());
  std::string wrong = records::CheckOptOutKey(key, &settings.DoNotCall.OptOutKey);
  if (!wrong.empty()) return refuse(optOutKey_, "退订按键", wrong);
  const std::string code = Trimmed(countryCode_->text());
  wrong = records::CheckCountryCode(code);
  if (!wrong.empty()) return refuse(countryCode_, "本国国家代码", wrong);
  settings.DoNotCall.CountryCode = code;
  return {};
}

// The opt-out key and the country code reach the engine and the journal at once. The SIM guard is
// reconfigured from the whole settings, and nothing here touches the retry rules.
void CFormRules::Apply(const records::CallforgeSettings& settings) {
  engine_.OptOutKey = settings.DoNotCall.OptOutKey;
  if (engine_.Log) engine_.Log->SetCountryCode(settings.DoNotCall.CountryCode);
  if (engine_.Sims) engine_.Sims->Configure(settings);
}

QString CFormRules::TakesEffectText() const {
  return QString::fromUtf8("已保存: 免打扰设置立即生效; 重拨规则在程序下次启动时生效。");
}

}  // namespace callforge
