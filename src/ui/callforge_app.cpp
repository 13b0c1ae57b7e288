#include "ui/callforge_app.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>

#include "ui/dialog_template.h"
#include "ui/main_frame.h"
#include "ui/pictures.h"

namespace callforge {

QFont InterfaceFont() {
  QFont font = TemplateFont("宋体", 9);
  font.setPixelSize(14);
  return font;
}

CCallforgeApp::CCallforgeApp(PortDriver& ports, Clock& clock) : ports_(ports), clock_(clock) {}

CCallforgeApp::~CCallforgeApp() = default;

bool CCallforgeApp::InitInstance(const std::string& settingsPath,
                                 const std::function<void(CMainFrame&)>& beforeStart) {
  QCoreApplication::setApplicationName(QString::fromUtf8("Callforge"));
  // Groups the program's windows, as the application identifier does.
  QGuiApplication::setDesktopFileName(QString::fromUtf8("Callforge.AppID.NoVersion"));
  QApplication::setWindowIcon(ProgramIcon());
  // The shared interface fonts (menus, status bar, tool tips, the navigation labels).
  QApplication::setFont(InterfaceFont());

  doc_ = std::make_unique<CCallforgeDoc>();
  LoadSettings(*doc_, settingsPath);
  frame_ = std::make_unique<CMainFrame>(*doc_, ports_, clock_);
  if (beforeStart) beforeStart(*frame_);
  frame_->InitialUpdate();
  frame_->show();
  return true;
}

}  // namespace callforge
