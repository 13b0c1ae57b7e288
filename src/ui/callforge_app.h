// The application: one document, one main window. Start-up creates the document with its
// settings, the window with the control bar (which starts the engine) and shows the outbound
// list; closing the window ends the program without saving anything.
#pragma once

#include <QFont>
#include <functional>
#include <memory>
#include <string>

#include "engine/records.h"
#include "platform/seams.h"
#include "records/settings_file.h"

namespace callforge {

class CMainFrame;

class CCallforgeApp {
 public:
  // ports and clock are the engine's seams: the serial driver and the local clock in the
  // program, stand-ins in tests. Both must outlive the application.
  CCallforgeApp(PortDriver& ports, Clock& clock);
  ~CCallforgeApp();
  CCallforgeApp(const CCallforgeApp&) = delete;
  CCallforgeApp& operator=(const CCallforgeApp&) = delete;

  // Start-up, in order: the document (zeroed, defaults, the settings file at settingsPath),
  // Qt's Chinese translations, the main window, the interface fonts, every view's initial update
  // (the control bar starts the engine; 10 ms later the outbound list is shown afresh), then the
  // window is shown. beforeStart runs just before the engine starts (tests switch to virtual
  // timers there).
  bool InitInstance(const std::string& settingsPath = kSettingsFileName,
                    const std::function<void(CMainFrame&)>& beforeStart = {});

  CCallforgeDoc& Doc() { return *doc_; }
  CMainFrame* MainFrame() { return frame_.get(); }

 private:
  PortDriver& ports_;
  Clock& clock_;
  std::unique_ptr<CCallforgeDoc> doc_;
  std::unique_ptr<CMainFrame> frame_;
};

// The interface font: "宋体" with a character height of 14 pixels.
QFont InterfaceFont();

// Installs Qt's own Chinese translations (qtbase_zh_CN from the library's translations folder)
// once in the running application, so that the standard dialogs and buttons speak the window's
// language; the program's own texts are not translated. False when they are not installed.
bool LoadQtTranslations();

}  // namespace callforge
