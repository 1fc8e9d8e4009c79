// The list file of the batch mode and everything it names, loaded and checked
// before any flow is computed.
//
// List file: count N, ground-truth flag 0/1, then N times "frame1 frame2
// [truth]", names without extension, white-space separated, each prefixed with
// the list file's directory (up to and including its last '/', even before a
// name that starts with '/'). Tokens after the last pair are ignored.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <string>

#include "COpticFlowPart.h"
#include "Driver.h"
#include "vortmiddlebury.h"

namespace NDriver {
namespace {

bool listError(const std::string& listPath, const std::string& what) {
  std::cerr << "vortmiddlebury: list file '" << listPath << "' " << what << std::endl;
  return false;
}

}  // namespace

bool loadPairList(const char* listPathText, PairList& list) {
  const std::string listPath = listPathText;
  struct stat info;
  if (stat(listPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return listError(listPath, "is a folder");
  std::ifstream in(listPath);
  if (!in) return listError(listPath, "cannot be opened");
  const std::string::size_type slash = listPath.rfind('/');
  if (slash == std::string::npos)
    return listError(listPath,
                     "has no directory part, which names are taken relative to; name a list in "
                     "the current folder as './" +
                         listPath + "'");
  const std::string prefix = listPath.substr(0, slash + 1);

  int count = 0;
  if (!(in >> count >> list.withTruth))
    return listError(listPath,
                     "does not begin with the number of pairs and a ground-truth flag 0 or 1");
  if (count < 0)
    return listError(listPath, "gives a negative number of pairs (" + std::to_string(count) + ")");

  for (int i = 0; i < count; ++i) {
    const auto endsEarly = [&]() {
      return listError(listPath, "ends after " + std::to_string(i) + " of the " +
                                     std::to_string(count) + " pairs it announces");
    };
    // A name is read before its pair is made: a count far beyond the names
    // given costs nothing.
    std::string name;
    if (!(in >> name)) return endsEarly();
    list.pairs.emplace_back();
    ListPair& pair = list.pairs.back();
    pair.name1 = prefix + name;
    const std::string path1 = pair.name1 + ".ppm";
    pair.first.readFromPPM(path1.c_str());
    if (!frameSizeUsable(pair.first, path1)) return false;
    pair.edge = edgeStrength(pair.first);
    if (!(in >> name)) return endsEarly();
    pair.name2 = prefix + name;
    const std::string path2 = pair.name2 + ".ppm";
    pair.second.readFromPPM(path2.c_str());
    if (!framesMatch(pair.first, path1, pair.second, path2)) return false;
    if (!list.withTruth) continue;
    if (!(in >> name)) return endsEarly();
    pair.truthPath = prefix + name + ".flo";
    COpticFlow::readMiddlebury(pair.truthPath.c_str(), pair.truth);
    if (!truthMatches(pair.first, path1, pair.truth, pair.truthPath)) return false;
  }
  return true;
}

}  // namespace NDriver
