// vort: the everyday command over the flow library (see vort/Command.h).
// Process set-up happens here; everything else is in the library, so tests
// reach it. Failures of the engine that escape as exceptions end the run
// with one line and status 1.
#include <malloc.h>

#include <exception>
#include <iostream>
#include <new>

#include "vort/Command.h"
#include "vort/Driver.h"
#include "vort/Exceptions.h"

namespace {

int run(int argc, char** argv) {
  try {
    return NCommand::runVort(argc, argv);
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
    std::cerr << "vort: out of memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "vort: internal error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "vort: internal error of unknown type" << std::endl;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  NDriver::protectStandardDescriptors();
  NCommand::installCleanupHandlers();
  // Freed working arrays stay mapped for the next stage and pair (as in
  // vortmiddlebury): 32 MB is the largest threshold glibc accepts.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  int status = run(argc, argv);
  if (NDriver::standardOutputLost()) {
    std::cerr << "vort: cannot write standard output" << std::endl;
    status = 1;
  }
  return status;
}
