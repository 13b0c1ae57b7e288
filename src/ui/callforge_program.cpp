#include "ui/callforge_program.h"

#include <QApplication>

namespace callforge {

CallforgeProgram::CallforgeProgram() = default;

CallforgeProgram::~CallforgeProgram() = default;

bool CallforgeProgram::Start() {
  return app_.InitInstance();
}

int RunCallforge(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  CallforgeProgram program;
  if (!program.Start()) return 1;
  return qtApp.exec();
}

}  // namespace callforge
