// What video work consumes besides .flo: the forward-backward consistency
// mask, KITTI's 16-bit PNG flow and the flow as two 8-bit grey images.
//
// Consistency of pixel x with forward flow w = (u, v) against the backward
// flow b, all in double precision; the pixel is consistent when all hold:
//   0 <= x + u <= W - 1 and 0 <= y + v <= H - 1
//   |w + b^|^2 < 0.01 (|w|^2 + |b^|^2) + 0.5        b^ = b bilinear at x + w
//   |grad u|^2 + |grad v|^2 <= 0.01 |w|^2 + 0.002  (not on a motion boundary)
// Derivatives are central differences (f(x+1) - f(x-1)) / 2, one-sided at the
// frame's edge, 0 along an axis of one pixel. The bilinear weights that are 0
// (x + w on a grid line) leave their neighbour out, so a NaN there does not
// count. Any NaN among the values used fails a test: the pixel is
// inconsistent.
//
// KITTI flow PNG: 16-bit RGB, per pixel red = round(u * 64 + 32768), green =
// round(v * 64 + 32768), each clamped to 0..65535 (ties away from zero), blue
// 1; a pixel with a non-finite component (or marked invalid) is 0, 0, 0. A
// read gives u = (red - 32768) / 64 and valid = blue != 0 (u = v = NaN where
// blue is 0).
//
// xy images: one 8-bit grey image per component, each sample
//   round((clamp(c, -B, B) + B) * 255 / (2 B))   in double, ties away from zero
// with the bound B > 0; a NaN component is stored as 0 would be.
//
// Writers create or replace the file at `path` and throw NImage::EImageFile
// on failure after removing a partial file; nothing is printed.
#ifndef VORT_FLOWFORMATS_H
#define VORT_FLOWFORMATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "CTensor.h"

namespace NFlowFormats {

constexpr double kDefaultBound = 20.0;
constexpr int kJpegQuality = 95;

// An 8-bit grey picture, row by row.
struct GreyImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> samples;
};

// 255 where `forward` is consistent with `backward` (see above), 0 elsewhere.
// Both are flows of two planes; `backward` must have `forward`'s size.
GreyImage consistency(const CTensor<float>& forward, const CTensor<float>& backward);

// KITTI samples, red green blue interleaved, row by row. `valid`, when not
// null, holds one byte per pixel; 0 marks the pixel invalid.
std::vector<std::uint16_t> kittiSamples(const CTensor<float>& flow,
                                        const std::uint8_t* valid = nullptr);
// One component's xy sample.
std::uint8_t xySample(float c, double bound);
// The x (plane 0) or y (plane 1) image of a flow.
GreyImage xyImage(const CTensor<float>& flow, int plane, double bound);

void writeKitti(const CTensor<float>& flow,
                const std::string& path,
                const std::uint8_t* valid = nullptr);
// Reads a 16-bit RGB PNG as KITTI flow: `flow` two planes, `valid` one byte
// per pixel (1 valid, 0 not). Anything else throws NImage::EImageFile.
void readKitti(const std::string& path, CTensor<float>& flow, std::vector<std::uint8_t>& valid);
// The same for the file's bytes already in memory; `path` names it in messages.
void decodeKitti(const std::vector<unsigned char>& bytes,
                 const std::string& path,
                 CTensor<float>& flow,
                 std::vector<std::uint8_t>& valid);
void writeGreyPNG(const GreyImage& image, const std::string& path);
void writeGreyJPEG(const GreyImage& image, const std::string& path, int quality = kJpegQuality);

}  // namespace NFlowFormats

#endif  // VORT_FLOWFORMATS_H
