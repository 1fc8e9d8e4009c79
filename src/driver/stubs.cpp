// Temporary: the modes are filled in by the single-pair and batch work.
#include "Driver.h"

namespace NDriver {
int runSinglePair(const char*, const char*) { return 0; }
int runBatch(const char*) { return 0; }
}  // namespace NDriver
