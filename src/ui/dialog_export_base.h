// What the two export dialogs share: a file name, the tick boxes of the call outcomes and the
// seconds limit N, taken from the controls on every change, and the "导出" button that writes
// the chosen numbers of one call table.
#pragma once

#include <QDialog>
#include <QString>

#include "engine/records.h"
#include "records/call_export.h"
#include "ui/dialog_template.h"

namespace callforge {

class CDialogExportBase : public QDialog {
  Q_OBJECT

 public:
  enum ControlId {
    IdExport = 1,
    IdCancel = 2,
    IdSeconds = 1005,
    IdBrowse = 1042,
    IdAll = 1043,
    IdConnected = 1044,
    IdFailed = 1045,
    IdNoAnswer = 1046,
    IdKeys = 1047,
    IdTalkTime = 1048,
    IdFileName = 1049,
    IdDoNotCall = 1050,  // the outbound dialog only
  };

  // The dialog state: empty name, nothing ticked, N = 0 when the dialog is made.
  const QString& FileName() const { return fileName_; }
  const ExportChoice& Choice() const { return choice_; }

  // Controls to state. A seconds box that holds no non-negative whole number shows
  // "请输入一个正整数。" and the state keeps all its earlier values; false then.
  bool TakeControls();
  // State to controls.
  void ShowState();

  // Browse (1042): the chosen path becomes the file name, as chosen (no extension added).
  void OnBrowse();
  // "全部" (1043): greys the other selection controls while it is ticked; their ticks stay.
  void OnAll();
  // The other boxes and every edit of the seconds box.
  void OnSelectionChanged();
  // "导出" (1): writes the selected numbers to the file named in the box as it stands now, then
  // closes; a file that cannot be written leaves the dialog open with the message.
  void OnExport();

 protected:
  CDialogExportBase(const CCallforgeDoc& doc, ExportTable table, const char* caption,
                    const ControlSpec* specs, size_t n, QWidget* parent);

 private:
  template <class T>
  T* Control(int id) const {
    return FindControl<T>(this, id);
  }

  const CCallforgeDoc& doc_;
  ExportTable table_;
  QString fileName_;
  ExportChoice choice_;
  bool showing_ = false;  // ShowState is writing the controls: their change signals are ours
};

}  // namespace callforge
