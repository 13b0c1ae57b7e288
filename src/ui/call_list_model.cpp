/*
 * Serves one call table of the document, outbound or incoming, as a six-column Qt table model
 * whose rows are snapshots written from the records; data formats cells from those snapshots only,
 * never from the document. Fill rebuilds every row, AppendRecords adds a run at the end, Clear
 * empties the model, and RedrawFlagged, called on a timer tick, takes the document's changed flags
 * for this table and rewrites or appends the flagged rows. WriteRow overwrites the status only for
 * a code in the list's range and the details only when they apply, so what a row showed before
 * survives a write that leaves those fields alone.
 */
#include "ui/call_list_model.h"

#include <cstring>

#include "ui/form_text.h"

namespace callforge {

namespace {

// Indexed by Column; ColumnWidth returns 0 for any column outside 0 to ColumnCount - 1.
const int kColumnWidths[CallListModel::ColumnCount] = {50, 120, 100, 130, 70, 120};

}  // namespace

CallListModel::CallListModel(CCallforgeDoc& doc, CallListKind kind, QObject* parent)
    : QAbstractTableModel(parent), doc_(doc), kind_(kind) {
  // Reserves room for the table's full capacity up front.
  rows_.reserve(kind == CallListKind::Outbound ? kMaxOutRecords : kMaxInRecords);
}

int CallListModel::rowCount(const QModelIndex& parent) const {
  // A flat table: only the invisible root has rows, and no row has children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CallListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

int CallListModel::ColumnWidth(int column) {
  return column >= 0 && column < ColumnCount ? kColumnWidths[column] : 0;
}

QVariant CallListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  switch (section) {
    case ColIndex:
      return QStringLiteral("序号");
    case ColNumber:
      return kind_ == CallListKind::Outbound ? QStringLiteral("呼出号码")
                                             : QStringLiteral("呼入号码");
    case ColStatus:
      return QStringLiteral("状 态");
    case ColTime:
      return QStringLiteral("时 间");
    case ColTalk:
      return QStringLiteral("通话时长");
    case ColKeys:
      return QStringLiteral("用户按键");
    default:
      return {};
  }
}

QVariant CallListModel::data(const QModelIndex& index, int role) const {
  // An index past the stored rows yields an empty value, not a read past the vector.
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  if (role != Qt::DisplayRole) return {};
  const ShownRow& row = rows_[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case ColIndex:
      // The index column is the row's 1-based position, not a value stored in the record.
      return QString::number(index.row() + 1);
    case ColNumber:
      return FromGbk(row.Number, sizeof row.Number);
    case ColStatus:
      if (!row.StatusShown) return QString();
      // With Attempt 2 and Allowed 3 the cell reads status plus " 2/3"; with Attempt 4 and Allowed
      // 3 the larger value is used and it reads " 4/4". A single allowed attempt, or no attempt
      // yet, shows the bare status.
      if (row.Allowed > 1 && row.Attempt > 0)
        return QString::fromUtf8(CallStatusText(row.Status)) +
               QString::asprintf(" %u/%u", unsigned{row.Attempt},
                                 unsigned{row.Attempt > row.Allowed ? row.Attempt : row.Allowed});
      return QString::fromUtf8(CallStatusText(row.Status));
    case ColTime:
      if (!row.DetailsShown) return QString();
      return QString::asprintf("%04u-%02u-%02u %02u:%02u:%02u", unsigned{row.StartTime.Year},
                               unsigned{row.StartTime.Month}, unsigned{row.StartTime.Day},
                               unsigned{row.StartTime.Hour}, unsigned{row.StartTime.Minute},
                               unsigned{row.StartTime.Second});
    case ColTalk:
      // Minutes are not folded into hours: 3725 seconds read 62:05.
      if (!row.DetailsShown) return QString();
      return QString::asprintf("%02u:%02u", row.TalkSeconds / 60, row.TalkSeconds % 60);
    case ColKeys:
      return row.DetailsShown ? FromGbk(row.Keys, sizeof row.Keys) : QString();
    default:
      return {};
  }
}

uint32_t CallListModel::RecordCount() const {
  // Clamped to the table's capacity, so a document count larger than the arrays never indexes past
  // them.
  const uint32_t n = kind_ == CallListKind::Outbound ? doc_.OutCount : doc_.InCount;
  const uint32_t cap = kind_ == CallListKind::Outbound ? kMaxOutRecords : kMaxInRecords;
  return n < cap ? n : cap;
}

const CallRecord& CallListModel::Record(uint32_t i) const {
  return kind_ == CallListKind::Outbound ? doc_.OutRecord(i) : doc_.InRecord(i);
}

uint8_t* CallListModel::Flags() const {
  return kind_ == CallListKind::Outbound ? doc_.OutRowChanged : doc_.InRowChanged;
}

bool CallListModel::StatusInRange(uint8_t status) const {
  // Outbound accepts every code up to NoAnswer plus DoNotCall; incoming accepts InRinging through
  // InMissed.
  return kind_ == CallListKind::Outbound ? status <= NoAnswer || status == DoNotCall
                                         : status >= InRinging && status <= InMissed;
}

void CallListModel::WriteRow(ShownRow& row, uint32_t i) const {
  const CallRecord& rec = Record(i);
  memcpy(row.Number, rec.Number, sizeof row.Number);
  // Forced terminator in the last byte, whatever the record held.
  row.Number[sizeof row.Number - 1] = '\0';
  // Out of range: Status and StatusShown keep their earlier values, which for a fresh row means a
  // blank cell.
  if (StatusInRange(rec.Status)) {
    row.Status = rec.Status;
    row.StatusShown = true;
  }
  if (kind_ == CallListKind::Outbound) {
    // The attempt in progress counts from its dial.
    const bool inCall = rec.Status == Dialing || rec.Status == Alerting || rec.Status == Talking;
    // One finished attempt while Dialing shows 2; at 255 the increment is skipped so the uint8_t
    // cannot wrap to 0.
    row.Attempt = static_cast<uint8_t>(rec.Attempts + (inCall && rec.Attempts < 255 ? 1 : 0));
    row.Allowed = rec.AttemptsAllowed;
  }
  // The outbound list leaves time, talk time and keys alone for a number not called yet.
  if (kind_ == CallListKind::Incoming || rec.Status != NotCalled) {
    row.DetailsShown = true;
    row.StartTime = rec.StartTime;
    row.TalkSeconds = rec.TalkSeconds;
    memcpy(row.Keys, rec.Keys, sizeof row.Keys);
    row.Keys[sizeof row.Keys - 1] = '\0';
  }
}

void CallListModel::Fill() {
  beginResetModel();
  rows_.clear();
  const uint32_t n = RecordCount();
  // Every row starts zeroed by ShownRow{}: flags false, strings empty, before WriteRow fills what
  // applies.
  rows_.resize(n, ShownRow{});
  for (uint32_t i = 0; i < n; ++i) WriteRow(rows_[i], i);
  endResetModel();
}

void CallListModel::AppendRecords(uint32_t first, uint32_t count) {
  const uint32_t cap = kind_ == CallListKind::Outbound ? kMaxOutRecords : kMaxInRecords;
  // Records at or past capacity are ignored and the run is trimmed: with capacity 100, first 98
  // and count 5, only records 98 and 99 are added. Rows go at the end of rows_, wherever that is.
  if (first >= cap) return;
  if (count > cap - first) count = cap - first;
  if (count == 0) return;
  const int at = static_cast<int>(rows_.size());
  // Qt needs beginInsertRows before the rows exist and endInsertRows after, so views see a
  // consistent count.
  beginInsertRows(QModelIndex(), at, at + static_cast<int>(count) - 1);
  for (uint32_t k = 0; k < count; ++k) {
    rows_.push_back(ShownRow{});
    WriteRow(rows_.back(), first + k);
  }
  endInsertRows();
}

void CallListModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

int CallListModel::RedrawFlagged(bool growing) {
  uint8_t* flags = Flags();
  const uint32_t n = RecordCount();
  int touched = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!flags[i]) continue;
    // Cleared before the record is read: a change made after this is drawn on the next tick.
    flags[i] = 0;
    size_t target = i;
    if (target >= rows_.size()) {
      // A non-growing outbound list skips the record, and since its flag is already cleared, that
      // change is not redrawn on a later tick.
      if (kind_ == CallListKind::Outbound && !growing) continue;
      const int at = static_cast<int>(rows_.size());
      // Inserts every row from the current end up to i in one go, each written from its own
      // record: with 3 rows and flagged record 5, rows 3, 4 and 5 are added and count as one
      // touched.
      beginInsertRows(QModelIndex(), at, static_cast<int>(i));
      while (rows_.size() <= i) {
        rows_.push_back(ShownRow{});
        WriteRow(rows_.back(), static_cast<uint32_t>(rows_.size() - 1));
      }
      endInsertRows();
      ++touched;
      continue;
    }
    WriteRow(rows_[target], i);
    // Only ColNumber through ColKeys can change; the index column depends on position alone.
    emit dataChanged(index(static_cast<int>(target), ColNumber),
                     index(static_cast<int>(target), ColKeys));
    ++touched;
  }
  return touched;
}

}  // namespace callforge
