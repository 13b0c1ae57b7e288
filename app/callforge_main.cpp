// callforge: the window program. Its one option is "--fleet CONNINFO"; Qt's standard ones apply.
#include "ui/callforge_program.h"

int main(int argc, char** argv) {
  return callforge::RunCallforge(argc, argv);
}
