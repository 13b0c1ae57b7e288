// callforge: the window program. It takes no options of its own; Qt's standard ones apply.
#include "ui/callforge_program.h"

int main(int argc, char** argv) {
  return callforge::RunCallforge(argc, argv);
}
