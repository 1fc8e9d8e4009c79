// plainProgram FRAME1 FRAME2: the single-pair mode of vortmiddlebury on the
// plain reference path, single-threaded, with the C library's default memory
// settings: the program as it was before the fast path, for the before/after
// comparison of tools/bench.sh. It writes the same files as vortmiddlebury;
// both must be identical byte for byte.
#include <iostream>

#include "vort/Driver.h"
#include "vort/Exceptions.h"
#include "vort/Execution.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: plainProgram FRAME1 FRAME2" << std::endl;
    return 2;
  }
  NExecution::settings().path = NExecution::Path::plain;
  NExecution::settings().threads = 1;
  try {
    return NDriver::runSinglePair(argv[1], argv[2]);
  } catch (...) {
    // The library's exceptions have printed their message.
  }
  return 1;
}
