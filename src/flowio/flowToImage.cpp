// Colour coding of flow fields. The direction of a vector picks a hue on a
// six-sector wheel over the half-angle h = a / 2 in [0, pi], and its length,
// scaled and capped at 1, the brightness:
//
//   sector  h from   to      colour at start   colour at end
//     1     0        pi/8    (255,   0,   0)   (255,   0, 255)
//     2     pi/8     pi/4    (255,   0, 255)   ( 64,  64, 255)
//     3     pi/4     3pi/8   ( 64,  64, 255)   (  0, 255, 255)
//     4     3pi/8    pi/2    (  0, 255, 255)   (  0, 255,   0)
//     5     pi/2     3pi/4   (  0, 255,   0)   (255, 255,   0)
//     6     3pi/4    pi      (255, 255,   0)   (255,   0,   0)
//
// Within a sector, t = (h - start) / width and u = 1 - t blend the two ends:
// channel = trunc(m * (u * start + t * end)).
//
// Precision: magnitude, first-quadrant angle and half-angle in float; angles
// that add pi or 2 pi, the sector bounds (from the float pi widened), t and the
// blend in double, rounded where stated. pi is NMath::Pi, 3.14159274.
#include <cmath>
#include <string>

#include "COpticFlowPart.h"
#include "NMath.h"

namespace {

struct CSector {
  double start;  // in units of pi
  double width;  // in units of pi
  float from[3];
  float to[3];
};

// clang-format off
constexpr CSector kSectors[6] = {
    {0.0,   0.125, {255,   0,   0}, {255,   0, 255}},
    {0.125, 0.125, {255,   0, 255}, { 64,  64, 255}},
    {0.25,  0.125, { 64,  64, 255}, {  0, 255, 255}},
    {0.375, 0.125, {  0, 255, 255}, {  0, 255,   0}},
    {0.5,   0.25,  {  0, 255,   0}, {255, 255,   0}},
    {0.75,  0.25,  {255, 255,   0}, {255,   0,   0}}};
// clang-format on

// sqrt(2) / 4: a scaled length of 1 is full brightness, so factor * 2 sqrt(2)
// pixels of flow are.
constexpr double kScale = 0.3535533905932738;

// Index of the sector that holds h, or -1 (h above pi cannot come from an angle
// below 2 pi, but nothing is left undefined).
int sectorOf(float h) {
  const double pi = static_cast<double>(NMath::Pi);
  const double hd = static_cast<double>(h);
  if (hd >= 0.0 && hd < pi * 0.125) return 0;
  if (hd < pi * 0.25) return 1;
  if (hd < pi * 0.375) return 2;
  if (hd < pi * 0.5) return 3;
  if (hd < pi * 0.75) return 4;
  if (h <= NMath::Pi) return 5;
  return -1;
}

}  // namespace

namespace COpticFlow {

void cartesianToRGB(float x, float y, float& r, float& g, float& b) {
  r = g = b = 0.0f;
  // No angle and no length: a NaN component, or two infinite ones (inf / inf).
  if (std::isnan(x) || std::isnan(y) || (std::isinf(x) && std::isinf(y))) return;

  float m = std::sqrt(x * x + y * y);
  if (m > 1.0f) m = 1.0f;

  // Direction angle a in [0, 2 pi), from +x towards +y (y points down).
  const double pi = static_cast<double>(NMath::Pi);
  float a;
  if (x == 0.0f)
    a = y >= 0.0f ? NMath::Pi * 0.5f : NMath::Pi * 1.5f;
  else if (x > 0.0f && y >= 0.0f)
    a = std::atan(y / x);
  else if (x > 0.0f)
    a = static_cast<float>(static_cast<double>(std::atan(y / x)) + 2.0 * pi);
  else
    a = static_cast<float>(static_cast<double>(std::atan(y / x)) + pi);
  const float h = a * 0.5f;

  const int s = sectorOf(h);
  if (s < 0) return;
  const CSector& sector = kSectors[s];
  const float t =
      static_cast<float>((static_cast<double>(h) - pi * sector.start) / (pi * sector.width));
  const float u = 1.0f - t;
  float* channel[3] = {&r, &g, &b};
  for (int c = 0; c < 3; ++c) {
    const double blend =
        static_cast<double>(m) * (static_cast<double>(u) * static_cast<double>(sector.from[c]) +
                                  static_cast<double>(t) * static_cast<double>(sector.to[c]));
    float value = static_cast<float>(static_cast<int>(blend));
    if (value < 0.0f) value = 0.0f;
    if (value > 255.0f) value = 255.0f;
    *channel[c] = value;
  }
}

void flowToImage(CTensor<float>& flow, CTensor<float>& picture, float factor) {
  if (&flow == &picture) {
    CTensor<float> source(flow);
    flowToImage(source, picture, factor);
    return;
  }
  // u and v are planes 0 and 1: a flow of fewer planes has nothing to colour.
  if (flow.zSize() < 2)
    throw EInvalidArgument("flowToImage: a flow has two planes (u, v), this one has " +
                           std::to_string(flow.zSize()));
  const int n = flow.xSize() * flow.ySize();
  picture.setSize(flow.xSize(), flow.ySize(), 3);
  const float s = static_cast<float>(kScale / static_cast<double>(factor));
  const float* u = flow.data();
  const float* v = u + n;
  float* red = picture.data();
  float* green = red + n;
  float* blue = green + n;
  for (int k = 0; k < n; ++k) cartesianToRGB(s * u[k], s * v[k], red[k], green[k], blue[k]);
}

}  // namespace COpticFlow
