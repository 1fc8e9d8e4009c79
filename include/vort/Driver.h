// The two modes of the command-line program. Each returns the exit status.
#ifndef VORT_DRIVER_H
#define VORT_DRIVER_H

#include <string>

namespace NDriver {

// Base name of a frame argument: everything before its last '.'. Returns false
// (and leaves `base` alone) when the name has no '.'.
bool cutExtension(const std::string& name, std::string& base);

// Two frames named on the command line (extensions are replaced by ".ppm"):
// writes <base1>VORT.flo and <base1>VORT.ppm and prints the computation time.
int runSinglePair(const char* frame1, const char* frame2);

// A list file of pairs (and ground truths): parameter search logged to
// "aae.txt", then every pair computed with the best setting and written.
int runBatch(const char* listPath);

}  // namespace NDriver

#endif  // VORT_DRIVER_H
