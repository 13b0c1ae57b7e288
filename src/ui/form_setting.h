// The settings view (navigation item 3): a form of every DeviceSettings value, saved to
// "devcfg.txt" by its Save button. It is rebuilt from the stored settings each time it is shown,
// so edits that were not saved are dropped.
#pragma once

#include <QScrollArea>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "records/settings_file.h"

namespace callforge {

class CFormSetting : public QScrollArea {
  Q_OBJECT

 public:
  enum Command { IdSave = 1036, IdDefaults = 1037 };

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

  // Where Save writes; "devcfg.txt" in the current directory unless a test points elsewhere.
  std::string SettingsPath = kSettingsFileName;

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
  SettingsForm values_;
};

}  // namespace callforge
