// The settings view (navigation item 3): a form of every DeviceSettings value, saved to
// "devcfg.txt" by its Save button. It is rebuilt from the stored settings each time it is shown,
// so edits that were not saved are dropped. A bar above it turns to the pages of the program's
// own settings file (form_setting_pages.h): "SIM卡保护" and "呼叫规则".
#pragma once

#include <QScrollArea>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "records/callforge_settings.h"
#include "records/settings_file.h"

class QTabBar;

namespace callforge {

class CFormSimGuard;
class CFormRules;

class CFormSetting : public QScrollArea {
  Q_OBJECT

 public:
  enum Command { IdSave = 1036, IdDefaults = 1037 };
  enum Page : int { PageDevice = 0, PageSims = 1, PageRules = 2 };

  CFormSetting(CCallforgeDoc& doc, Engine& engine, QWidget* parent = nullptr);

  // Builds the controls and shows the stored settings in them.
  void OnInitialUpdate();
  // A command of the form's buttons; false when the id is not one of them.
  bool OnCommand(int id);

  // "保存": reads the controls back (a bad number box stops the reading with a message, and the
  // save goes on with what the form holds), stores the values and writes the settings file.
  void OnSave();
  // "默认值": puts the Button set of values into the form; nothing is stored.
  void OnDefaults();

  // Controls to values in the fixed reading order. A number box that holds no number shows
  // "请输入一个正整数。": it and every control after it keep their earlier values; false then.
  bool ReadBack();
  // Values to controls.
  void ShowValues();

  const SettingsForm& Values() const { return values_; }
  QWidget* Form() const { return form_; }

  // The page on show: the form above, or a page of callforge.toml, built (and its file read)
  // the first time it is shown.
  void ShowPage(int page);
  int CurrentPage() const { return page_; }
  QTabBar* PageBar() const { return pageBar_; }
  CFormSimGuard* SimPage() const { return simPage_; }
  CFormRules* RulesPage() const { return rulesPage_; }

  // Where Save writes; "devcfg.txt" in the current directory unless a test points elsewhere.
  std::string SettingsPath = kSettingsFileName;
  // Where the pages of the program's own settings read and write: beside devcfg.txt.
  std::string OwnSettingsPath = records::kCallforgeSettingsFile;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class FieldType { Text, Number, Check };
  struct Field {
    int Id;
    FieldType Type;
    void* Value;  // std::string*, uint32_t* or int*, by Type
  };

  // Every control with its value, in the order the form reads them back.
  std::vector<Field> Fields();
  void ShowField(const Field& field);

  CCallforgeDoc& doc_;
  Engine& engine_;
  QWidget* form_ = nullptr;
  QTabBar* pageBar_ = nullptr;
  CFormSimGuard* simPage_ = nullptr;
  CFormRules* rulesPage_ = nullptr;
  int page_ = PageDevice;
  SettingsForm values_;
};

}  // namespace callforge
