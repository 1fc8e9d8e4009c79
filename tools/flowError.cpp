// flowError COMPUTED.flo TRUTH.flo: prints the average angular error (degrees)
// and the mean endpoint error (pixels) of a flow against its ground truth,
// over the pixels whose ground truth is known (|u|, |v| <= 1e9).
#include <cmath>
#include <iostream>

#include "COpticFlowPart.h"
#include "CTensor.h"
#include "Driver.h"
#include "Exceptions.h"

int main(int argc, char** argv) {
  NDriver::protectStandardDescriptors();
  if (argc != 3) {
    std::cerr << "usage: flowError COMPUTED.flo TRUTH.flo" << std::endl;
    return 2;
  }
  CTensor<float> flow, truth;
  try {
    COpticFlow::readMiddlebury(argv[1], flow);
    COpticFlow::readMiddlebury(argv[2], truth);
  } catch (...) {
    return 1;
  }
  if (flow.xSize() != truth.xSize() || flow.ySize() != truth.ySize()) {
    std::cerr << "flowError: sizes differ: " << flow.xSize() << " x " << flow.ySize() << " and "
              << truth.xSize() << " x " << truth.ySize() << std::endl;
    return 1;
  }
  double endpoint = 0.0;
  long known = 0;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      const double gu = truth(x, y, 0), gv = truth(x, y, 1);
      if (std::fabs(gu) > 1e9 || std::fabs(gv) > 1e9) continue;
      endpoint += std::hypot(flow(x, y, 0) - gu, flow(x, y, 1) - gv);
      ++known;
    }
  std::cout << "AAE " << COpticFlow::angularError(flow, truth) << " EPE "
            << (known > 0 ? endpoint / static_cast<double>(known) : NAN) << std::endl;
  if (NDriver::standardOutputLost()) {
    std::cerr << "flowError: cannot write standard output" << std::endl;
    return 1;
  }
  return 0;
}
