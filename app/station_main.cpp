// callforge-station: a calling job from the command line, on the window's engine.
#include "station/station.h"

int main(int argc, char** argv) {
  return callforge::RunStation(argc, argv);
}
