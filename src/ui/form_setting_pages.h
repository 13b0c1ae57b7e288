// The settings view's pages of the program's own settings file, callforge.toml beside
// devcfg.txt: "SIM卡保护" (the limits for every SIM card, and each SIM's name and own limits)
// and "呼叫规则" (retries and the do-not-call settings). Each page reads the file when it is
// built and, on "保存", reads it again, puts its own part in and writes it the safe way: the
// other page's part and devcfg.txt stay as they are. A value the file reader would refuse is
// refused here with the same words, and nothing is written.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "records/callforge_settings.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace callforge {

class CSettingsFilePage : public QWidget {
  Q_OBJECT

 public:
  CSettingsFilePage(Engine& engine, QWidget* parent);

  // Reads the file into the page; a file with bad values is said once (the page shows what
  // the program holds: the defaults for what was bad).
  void Load();
  // "保存": false (with one message, nothing written) when a value is bad or the file cannot be
  // written.
  bool Save();

  // Where the page reads and writes; callforge.toml in the current directory unless a test
  // points elsewhere.
  std::string FilePath = records::kCallforgeSettingsFile;
  QPushButton* SaveButton() const { return save_; }
  // What the page last said below its button ("已保存..." or "").
  QString Note() const;

 protected:
  // A page's own part: shown from and read back into settings. Read returns "" or the one
  // message of the first bad value (and puts the focus on its box).
  virtual void ShowPart(const records::CallforgeSettings& settings) = 0;
  virtual std::string ReadPart(records::CallforgeSettings& settings) = 0;
  // What a save changes in the running program, and the words that say when it takes effect.
  virtual void Apply(const records::CallforgeSettings& settings) = 0;
  virtual QString TakesEffectText() const = 0;

  // A box of whole numbers (0 = off) for a key; empty reads as 0 unless optional.
  struct NumberBox {
    std::string Key;  // as the file names it, e.g. "sim_limits.calls_per_day"
    QString Label;
    QLineEdit* Edit = nullptr;
  };
  QLineEdit* AddBox(std::vector<NumberBox>& boxes, QWidget* parent, const std::string& key,
                    const char* label);
  // The box's number into *out; else the message naming the label and key.
  std::string ReadBox(const NumberBox& box, int* out);
  // The page's layout: content above, the button and its note below.
  void Finish(QWidget* content);

  Engine& engine_;

 private:
  QPushButton* save_ = nullptr;
  QLabel* note_ = nullptr;
};

class CFormSimGuard : public CSettingsFilePage {
  Q_OBJECT

 public:
  enum SimColumn : int { ColImsi = 0, ColName = 1, ColFirstLimit = 2 };
  // doc: the phones found (their SIMs are offered in the table, as are the journal's).
  CFormSimGuard(CCallforgeDoc& doc, Engine& engine, QWidget* parent = nullptr);

  QLineEdit* LimitBox(int i) const { return all_[i].Edit; }  // in the file's key order
  int LimitCount() const { return static_cast<int>(all_.size()); }
  QTableWidget* Table() const { return table_; }
  // "添加": a row for a SIM typed in. "删除": the chosen row goes.
  void AddRow();
  void RemoveChosenRow();

 protected:
  void ShowPart(const records::CallforgeSettings& settings) override;
  std::string ReadPart(records::CallforgeSettings& settings) override;
  void Apply(const records::CallforgeSettings& settings) override;
  QString TakesEffectText() const override;

 private:
  CCallforgeDoc& doc_;
  std::vector<NumberBox> all_;
  QTableWidget* table_ = nullptr;
};

class CFormRules : public CSettingsFilePage {
  Q_OBJECT

 public:
  explicit CFormRules(Engine& engine, QWidget* parent = nullptr);

  QLineEdit* RetryBox(int i) const { return retry_[i].Edit; }  // in the file's key order
  int RetryCount() const { return static_cast<int>(retry_.size()); }
  QLineEdit* OptOutKeyBox() const { return optOutKey_; }
  QLineEdit* CountryCodeBox() const { return countryCode_; }

 protected:
  void ShowPart(const records::CallforgeSettings& settings) override;
  std::string ReadPart(records::CallforgeSettings& settings) override;
  void Apply(const records::CallforgeSettings& settings) override;
  QString TakesEffectText() const override;

 private:
  std::vector<NumberBox> retry_;
  QLineEdit* optOutKey_ = nullptr;
  QLineEdit* countryCode_ = nullptr;
};

}  // namespace callforge
