// vortmiddlebury: dense optical flow between two PPM frames.
//   no argument: nothing; one argument: batch mode on a list file;
//   two or more: the first two name the frames of one pair.
// The library reports failures by exceptions that have already printed their
// message; here they end the run with status 1 instead of an abort. Anything
// else thrown (a standard exception from misuse inside the library) gets one
// line and the same status.
#include <malloc.h>

#include <exception>
#include <iostream>
#include <new>

#include "vort/Driver.h"
#include "vort/Exceptions.h"

namespace {

int run(int argc, char** argv) {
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
  } catch (const ESizeTooLarge&) {
  } catch (const EInvalidArgument&) {
  } catch (const std::bad_alloc&) {
    std::cerr << "vortmiddlebury: out of memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "vortmiddlebury: internal error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "vortmiddlebury: internal error of unknown type" << std::endl;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  NDriver::protectStandardDescriptors();
  // Large working arrays come from the heap and stay there when freed, so that
  // the next stage or pass reuses pages already mapped instead of mapping (and
  // faulting in) fresh ones; 32 MB is the largest threshold glibc accepts.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  // (First of all:) closed standard descriptors are reopened on /dev/null before any file is
  // opened (else "aae.txt" could become descriptor 1 or 2). SIGPIPE and a file
  // size limit (ulimit -f) would kill the run in the middle of a write,
  // leaving partial files; ignored, the write fails (EPIPE, EFBIG) like on a
  // full disk, the writer removes what it wrote, and the run goes on.
  int status = run(argc, argv);
  // Log lines and times lost on a full, broken or closed standard output are a failure too.
  if (NDriver::standardOutputLost()) {
    std::cerr << "vortmiddlebury: cannot write standard output" << std::endl;
    status = 1;
  }
  return status;
}
