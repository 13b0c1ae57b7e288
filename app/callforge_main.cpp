// callforge: the window program. It takes no options of its own; Qt's standard ones apply.
#include <QApplication>

#include "platform/posix_port_driver.h"
#include "platform/system_clock.h"
#include "ui/callforge_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  callforge::PosixPortDriver ports;
  callforge::SystemClock clock;
  callforge::CCallforgeApp theApp(ports, clock);
  if (!theApp.InitInstance()) return 1;
  return app.exec();
}
