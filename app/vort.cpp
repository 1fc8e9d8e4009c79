// vort: the everyday command over the flow library (see vort/Command.h).
// Process set-up happens here; everything else is in the library, so tests
// reach it. Failures of the engine that escape as exceptions end the run
// with one line and status 1 (runProgram).
#include "vort/Command.h"
#include "vort/Driver.h"

int main(int argc, char** argv) {
  return NDriver::runProgram("vort", [argc, argv] {
    NCommand::installCleanupHandlers();
    return NCommand::runVort(argc, argv);
  });
}
