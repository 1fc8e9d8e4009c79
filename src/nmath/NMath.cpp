// The numerical library's translation unit: its constants live in NMath.h.
#include "NMath.h"

namespace NMath {
// Odr-use anchor so the library always has this object file.
const float* piAddress() { return &Pi; }
}  // namespace NMath
