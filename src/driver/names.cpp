// Base names: a frame argument loses its extension, the last '.' of its file
// name and everything after it. Only a '.' after the last '/' starts an
// extension: a '.' in a folder name (./frame10, data.old/frame10) does not,
// and cutting there would name a file that has nothing to do with the frame.
// The extension itself is never looked at, since a frame is always read from
// base + ".ppm".
#include "Driver.h"

namespace NDriver {

bool cutExtension(const std::string& name, std::string& base) {
  const std::string::size_type dot = name.rfind('.');
  const std::string::size_type slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  base = name.substr(0, dot);
  return true;
}

}  // namespace NDriver
