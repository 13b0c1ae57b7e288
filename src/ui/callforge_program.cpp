#include "ui/callforge_program.h"

#include <QApplication>

#include "ui/form_ctrl.h"
#include "ui/main_frame.h"

namespace callforge {

CallforgeProgram::CallforgeProgram() = default;

CallforgeProgram::~CallforgeProgram() = default;

bool CallforgeProgram::Start() {
  if (!app_.InitInstance()) return false;
  if (CFormCtrl* ctrl = MainFrame()->CtrlForm) {
    // A journal that cannot be used is reported once; the program runs on without it.
    journal_.Open(kJournalFileName, ctrl);
    ctrl->Eng().Log = &journal_;
  }
  return true;
}

int RunCallforge(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  CallforgeProgram program;
  if (!program.Start()) return 1;
  return qtApp.exec();
}

}  // namespace callforge
