// vortmiddlebury: dense optical flow between two PPM frames.
//   no argument: nothing; one argument: batch mode on a list file;
//   two or more: the first two name the frames of one pair.
// The library reports failures by exceptions that have already printed their
// message; here they end the run with status 1 instead of an abort.
#include <iostream>
#include <new>

#include "vort/Driver.h"
#include "vort/Exceptions.h"

int main(int argc, char** argv) {
  try {
    if (argc < 2) return 0;
    if (argc == 2) return NDriver::runBatch(argv[1]);
    return NDriver::runSinglePair(argv[1], argv[2]);
  } catch (const EFilterIncompatibleSize&) {
  } catch (const EInvalidFileFormat&) {
  } catch (const EFilterNotAvailable&) {
  } catch (const ETensorIncompatibleSize&) {
  } catch (const EIncompatibleMatrices&) {
  } catch (const ENonquadraticMatrix&) {
  } catch (const EFileAccess&) {
  } catch (const std::bad_alloc&) {
    std::cerr << "Out of memory" << std::endl;
  }
  return 1;
}
