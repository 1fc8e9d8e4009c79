// Uses the installed headers by their public names and the installed library:
// colours a flow, writes and reads it as .flo, PPM and PNG (libpng comes
// along with vort::vort), and compares.
#include <vort/CFilter.h>
#include <vort/CMatrix.h>
#include <vort/COpticFlowPart.h>
#include <vort/CTensor.h>
#include <vort/CVector.h>
#include <vort/Image.h>
#include <vort/NFilter.h>
#include <vort/NMath.h>
#include <vort/Video.h>
#include <vort/vortmiddlebury.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: consumer <scratch directory>" << std::endl;
    return 2;
  }
  const std::string dir = argv[1];
  CTensor<float> flow(4, 3, 2, 0.0f);
  flow(1, 0, 0) = 10.0f;   // right: red
  flow(2, 2, 1) = -10.0f;  // up
  CTensor<float> picture;
  COpticFlow::flowToImage(flow, picture, 1.0f);
  if (picture(1, 0, 0) != 255.0f || picture(2, 2, 0) != 254.0f || picture(2, 2, 1) != 255.0f) {
    std::cerr << "unexpected colours" << std::endl;
    return 1;
  }

  const std::string floPath = dir + "/consumer.flo";
  const std::string ppmPath = dir + "/consumer.ppm";
  CTensor<float> flowBack, pictureBack;
  if (!COpticFlow::writeMiddlebury(flow, floPath.c_str())) return 1;
  COpticFlow::readMiddlebury(floPath.c_str(), flowBack);
  if (!picture.writeToPPM(ppmPath.c_str())) return 1;
  pictureBack.readFromPPM(ppmPath.c_str());
  if (COpticFlow::angularError(flowBack, flow) != 0.0f) {
    std::cerr << ".flo round trip changed the flow" << std::endl;
    return 1;
  }
  for (int i = 0; i < picture.size(); ++i)
    if (picture.data()[i] != pictureBack.data()[i]) {
      std::cerr << "PPM round trip changed element " << i << std::endl;
      return 1;
    }
  const std::string pngPath = dir + "/consumer.png";
  CTensor<float> pngBack;
  NImage::writePNG(picture, pngPath);
  NImage::readImage(pngPath, pngBack);
  for (int i = 0; i < picture.size(); ++i)
    if (picture.data()[i] != pngBack.data()[i]) {
      std::cerr << "PNG round trip changed element " << i << std::endl;
      return 1;
    }
  // The video reader links (FFmpeg's libraries come along with vort::vort
  // when the library was built with them): libavformat reads the PNG as a
  // video of one frame, with the same pixels.
  if (NVideo::available()) {
    NVideo::CVideoReader reader(pngPath, NVideo::VideoRange());
    long long number = 0;
    CTensor<float> frame;
    if (!reader.next(number, frame) || number != 1 || frame.xSize() != picture.xSize() ||
        frame(1, 0, 0) != picture(1, 0, 0)) {
      std::cerr << "a PNG read as a video of one frame differs" << std::endl;
      return 1;
    }
  }
  std::cout << "consumer: pi = " << NMath::Pi << ", all checks passed" << std::endl;
  return 0;
}
