#include "ui/callforge_app.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "ui/dialog_template.h"
#include "ui/main_frame.h"
#include "ui/pictures.h"

namespace callforge {

QFont InterfaceFont() {
  QFont font = TemplateFont("宋体", 9);
  font.setPixelSize(14);
  return font;
}

bool LoadQtTranslations() {
  // Once per application: the test programs start many windows in one QApplication.
  static constexpr char kName[] = "callforge-qtbase-translator";
  if (!qApp || qApp->findChild<QTranslator*>(QString::fromLatin1(kName))) return true;
  auto* translator = new QTranslator(qApp);
  translator->setObjectName(QString::fromLatin1(kName));
  if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

CCallforgeApp::CCallforgeApp(PortDriver& ports, Clock& clock) : ports_(ports), clock_(clock) {}

CCallforgeApp::~CCallforgeApp() = default;

bool CCallforgeApp::InitInstance(const std::string& settingsPath,
                                 const std::function<void(CMainFrame&)>& beforeStart) {
  QCoreApplication::setApplicationName(QString::fromUtf8("Callforge"));
  // Groups the program's windows, as the application identifier does.
  QGuiApplication::setDesktopFileName(QString::fromUtf8("Callforge.AppID.NoVersion"));
  QApplication::setWindowIcon(ProgramIcon());
  // The standard dialogs and buttons speak the window's language; without the translations
  // installed they stay in English, which is no reason not to start.
  LoadQtTranslations();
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
