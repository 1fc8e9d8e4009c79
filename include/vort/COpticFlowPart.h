// The variational solver, flow files, colour coding and angular error.
//
// Flow fields are CTensor<float> of two planes: plane 0 the x component u,
// plane 1 the y component v, in pixels of their grid, y pointing down.
#ifndef VORT_COPTICFLOWPART_H
#define VORT_COPTICFLOWPART_H

#include "CMatrix.h"
#include "CTensor.h"

namespace COpticFlow {

// Coarse-to-fine warping: fills `flow` (reset to zero, full size) with the flow
// from `first` to `second`, guided by K planes of descriptor matches.
void warpingGeometric(CTensor<float> first,           // by value: presmoothed here
                      CTensor<float> second,          // by value
                      CTensor<float>& flow,           // output
                      CTensor<float>& matchU,         // read only
                      CTensor<float>& matchV,         // read only
                      CTensor<float>& matchWeight,    // read only; <= 0 means no match
                      CMatrix<float>* smoothnessMap,  // optional, may be null
                      float sigma,
                      float alpha,
                      float beta,
                      float gamma,
                      float smoothnessMapWeight,
                      float eta,
                      int outerIterations,
                      int innerIterations,
                      float omega);

// One pyramid level: lagged-nonlinearity fixed point with SOR sweeps; adds the
// increment to `flow`.
void nonlinearIteration(CTensor<float>& first,          // read only
                        CTensor<float>& warpedSecond,   // read only
                        CMatrix<float>& warpMask,       // read only
                        CTensor<float>& matchU,         // read only
                        CTensor<float>& matchV,         // read only
                        CTensor<float>& matchWeight,    // read only
                        CTensor<float>& flow,           // in/out
                        CMatrix<float>* smoothnessMap,  // optional, may be null
                        float alpha,
                        float beta,
                        float gamma,
                        float smoothnessMapWeight,
                        int outerIterations,
                        int innerIterations,
                        float omega);

// Smoothness weights on the staggered grid: diffusivityX(x, y) weighs the pair
// (x, y)-(x+1, y), diffusivityY(x, y) the pair (x, y)-(x, y+1).
void diffusivity(CTensor<float>& flow,           // read only
                 CTensor<float>& increment,      // read only
                 CMatrix<float>& diffusivityX,   // output
                 CMatrix<float>& diffusivityY,   // output
                 CMatrix<float>* smoothnessMap,  // optional, may be null
                 float smoothnessMapWeight);

// Middlebury .flo files. The writer prints its messages on standard output and
// returns false when the file could not be written completely. The reader
// prints "Could not open <path>" and throws EFileAccess when the file cannot be
// opened, and throws EInvalidFileFormat for a short or implausible file.
bool writeMiddlebury(CTensor<float>& flow, const char* path);
void readMiddlebury(const char* path, CTensor<float>& flow);

// Colour coding: hue from direction, brightness from length; full brightness at
// factor * 2 sqrt(2) pixels.
void flowToImage(CTensor<float>& flow, CTensor<float>& picture, float factor);
void cartesianToRGB(float x, float y, float& r, float& g, float& b);

// Average angular error in degrees between the space-time vectors (u, v, 1) and
// (gu, gv, 1), skipping pixels whose ground truth exceeds 1e9 in magnitude.
float angularError(CTensor<float>& flow, CTensor<float>& groundTruth);

}  // namespace COpticFlow

#endif  // VORT_COPTICFLOWPART_H
