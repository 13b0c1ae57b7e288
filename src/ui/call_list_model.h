// The rows of the outbound and incoming lists. Each row keeps what was last drawn for its call
// record, so a cell is only rewritten when the record's changed flag says so, as a list control
// keeps its cells: a status code outside the list's range leaves the status cell as it was.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <vector>

#include "engine/records.h"

namespace callforge {

enum class CallListKind { Outbound, Incoming };

class CallListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { ColIndex, ColNumber, ColStatus, ColTime, ColTalk, ColKeys, ColumnCount };

  CallListModel(CCallforgeDoc& doc, CallListKind kind, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // Column widths in pixels, as the list shows them.
  static int ColumnWidth(int column);

  // Rebuilds every row from the table: records 0 to OutCount - 1 (outbound) or InCount - 1
  // (incoming). The changed flags are left alone.
  void Fill();
  // Appends rows for records first .. first + count - 1 (an import adds its rows this way).
  void AppendRecords(uint32_t first, uint32_t count);
  // Removes every row.
  void Clear();
  // The view's timer tick: every flagged record has its flag cleared and its row redrawn. The
  // outbound list never adds rows here; the incoming list appends a row for a flagged record
  // beyond its last row (a new call). Returns the number of rows touched.
  // growing: a flagged record past the last row adds rows up to it (a fleet's outbound list
  // grows as numbers are claimed); otherwise only incoming rows are added that way, and a local
  // list's rows come from the fill and the import.
  int RedrawFlagged(bool growing = false);

 private:
  // What a row shows, as last written from its record.
  struct ShownRow {
    char Number[kNumberSize];
    uint8_t Status;
    bool StatusShown;
    bool DetailsShown;
    CallTime StartTime;
    uint32_t TalkSeconds;
    char Keys[kKeysSize];
    // Outbound: the number's attempt shown and the most it may have ("2/3"); Allowed 0 when no
    // rule calls it again.
    uint8_t Attempt;
    uint8_t Allowed;
  };

  uint32_t RecordCount() const;
  const CallRecord& Record(uint32_t i) const;
  uint8_t* Flags() const;
  bool StatusInRange(uint8_t status) const;
  // Writes columns 1 to 5 of a row from record i, as the list kind writes them.
  void WriteRow(ShownRow& row, uint32_t i) const;

  CCallforgeDoc& doc_;
  CallListKind kind_;
  std::vector<ShownRow> rows_;
};

}  // namespace callforge
