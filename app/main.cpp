// vortmiddlebury: dense optical flow between two PPM frames.
//   no argument: nothing; one argument: batch mode on a list file;
//   two or more: the first two name the frames of one pair.
// The library reports failures by exceptions that have already printed their
// message; runProgram ends the run with status 1 instead of an abort, and
// guards the standard descriptors and signals first.
#include "vort/Driver.h"

int main(int argc, char** argv) {
  return NDriver::runProgram("vortmiddlebury", [argc, argv] {
    if (argc < 2) return 0;
    if (argc == 2) return NDriver::runBatch(argv[1]);
    return NDriver::runSinglePair(argv[1], argv[2]);
  });
}
