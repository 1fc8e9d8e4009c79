// Resampling members of CMatrix<float> and CTensor<float>. Included by CTensor.h.
#ifndef VORT_RESAMPLING_H
#define VORT_RESAMPLING_H

// (filled in with downsample, weighted downsample and upsampleBilinear)

#endif  // VORT_RESAMPLING_H
