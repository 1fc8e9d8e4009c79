// Any text as the batch mode's list file, loaded by the program's own loader
// in a folder of small good and bad frames and flows (listFixtures.h): the
// loader either accepts a list whose pairs satisfy every size rule, refuses it
// with one line, or lets a reader's failure type through.
#include <cstdint>
#include <cstdlib>

#include "Driver.h"
#include "Exceptions.h"
#include "fuzzCommon.h"
#include "listFixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool fixtures = NFuzz::writeListFixtures(NFuzz::scratchDir());
  if (!fixtures) std::abort();
  NFuzz::silenceStreams();
  const std::string path = NFuzz::writeInput("list.txt", data, size);
  NDriver::PairList list;
  try {
    if (!NDriver::loadPairList(path.c_str(), list)) return 0;
  } catch (const EInvalidFileFormat&) {
    return 0;
  } catch (const EFileAccess&) {
    return 0;
  }
  if (NFuzz::pairListFault(list, NFuzz::scratchDir() + "/") != nullptr) std::abort();
  return 0;
}
