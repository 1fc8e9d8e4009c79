// Base names: a frame argument loses its last '.' and everything after it.
// The search covers the whole string, directory parts included, so
// data.old/frame10 becomes data; the extension itself is never looked at,
// since a frame is always read from base + ".ppm".
#include "Driver.h"

namespace NDriver {

bool cutExtension(const std::string& name, std::string& base) {
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  base = name.substr(0, dot);
  return true;
}

}  // namespace NDriver
