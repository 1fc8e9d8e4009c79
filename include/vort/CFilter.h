// One-dimensional filter masks: a CVector of taps plus the index `delta` of the
// centre tap. Tap k weights the sample k - delta positions away from the output.
//
//   CSmooth<T>(sigma, precision): sampled Gaussian, radius ceil(sigma*precision),
//     normalised so that the absolute taps sum to 1.
//   CDerivative<T>(size): finite-difference mask of 2..10 taps (odd sizes: at the
//     sample, even sizes: half a sample after it).
#ifndef VORT_CFILTER_H
#define VORT_CFILTER_H

#include <climits>
#include <cmath>
#include <string>

#include "CVector.h"
#include "Exceptions.h"
#include "NMath.h"

template <class T>
class CFilter : public CVector<T> {
 public:
  int delta() const { return mDelta; }

 protected:
  CFilter() : CVector<T>(), mDelta(0) {}
  int mDelta;
};

template <class T>
class CSmooth : public CFilter<T> {
 public:
  CSmooth(float sigma, float precision);
};

template <class T>
class CDerivative : public CFilter<T> {
 public:
  explicit CDerivative(int size);
};

// ---- implementation ----

// g(i) = exp(i^2 / (sigma^2 * -2)) / (sqrt(2 pi) sigma) in double, sigma^2 in
// float, pi the single-precision value; each tap rounded to float, then scaled
// by the float reciprocal of the float sum of |taps| (from tap 0 upward).
template <class T>
CSmooth<T>::CSmooth(float sigma, float precision) {
  // A sigma that is not positive has no Gaussian (0/0 taps): the mask is the
  // single tap 1. A negative or NaN reach is taken as radius 0.
  if (!(sigma > 0.0f)) {
    this->mSize = 1;
    this->mData = NContainer::newArray<T>(1);
    this->mDelta = 0;
    this->mData[0] = 1;
    return;
  }
  const float reach = sigma * precision;
  // 2 * radius + 1 taps must be countable in an int (an infinite reach has no mask).
  if (reach >= static_cast<float>(INT_MAX / 4))
    throw ESizeTooLarge("CSmooth reach " + std::to_string(reach) + " (sigma " +
                        std::to_string(sigma) + ") gives more taps than an int counts");
  const int radius = reach > 0.0f ? static_cast<int>(std::ceil(reach)) : 0;
  this->mSize = 2 * radius + 1;
  this->mData = NContainer::newArray<T>(this->mSize);
  this->mDelta = radius;
  const float sigma2 = sigma * sigma;
  const double norm = std::sqrt(2.0 * static_cast<double>(NMath::Pi)) * static_cast<double>(sigma);
  for (int i = 0; i <= radius; ++i) {
    const double g = std::exp(static_cast<double>(i * i) / (sigma2 * (-2.0))) / norm;
    this->mData[radius + i] = this->mData[radius - i] = static_cast<T>(g);
  }
  T sum = 0;
  for (int i = 0; i < this->mSize; ++i) sum += std::fabs(this->mData[i]);
  const T inverse = static_cast<T>(1) / sum;
  for (int i = 0; i < this->mSize; ++i) this->mData[i] *= inverse;
}

template <class T>
CDerivative<T>::CDerivative(int size) {
  this->mSize = size;
  this->mData = NContainer::newArray<T>(size);
  this->mDelta = (size - 1) / 2;
  T* m = this->mData;
  switch (size) {
    case 2:
      m[0] = -1; m[1] = 1;
      break;
    case 3:
      m[0] = -0.5; m[1] = 0; m[2] = 0.5;
      break;
    case 4:
      m[0] = T(1.0 / 24.0); m[1] = T(-9.0 / 8.0); m[2] = T(9.0 / 8.0); m[3] = T(-1.0 / 24.0);
      break;
    case 5:
      m[0] = T(1.0 / 12.0); m[1] = T(-2.0 / 3.0); m[2] = 0;
      m[3] = T(2.0 / 3.0); m[4] = T(-1.0 / 12.0);
      break;
    case 6:
      m[0] = T(-3.0 / 640.0); m[1] = T(25.0 / 384.0); m[2] = T(-75.0 / 64.0);
      m[3] = T(75.0 / 64.0); m[4] = T(-25.0 / 384.0); m[5] = T(3.0 / 640.0);
      break;
    case 7:
      m[0] = T(-1.0 / 60.0); m[1] = T(3.0 / 20.0); m[2] = T(-3.0 / 4.0); m[3] = 0;
      m[4] = T(3.0 / 4.0); m[5] = T(-3.0 / 20.0); m[6] = T(1.0 / 60.0);
      break;
    case 8:
      m[0] = T(5.0 / 7168.0); m[1] = T(-49.0 / 5120.0); m[2] = T(245.0 / 3072.0);
      m[3] = T(-1225.0 / 1024.0); m[4] = T(1225.0 / 1024.0); m[5] = T(-245.0 / 3072.0);
      m[6] = T(49.0 / 5120.0); m[7] = T(-5.0 / 7168.0);
      break;
    case 9:
      m[0] = T(1.0 / 280.0); m[1] = T(-4.0 / 105.0); m[2] = T(1.0 / 5.0); m[3] = T(-4.0 / 5.0);
      m[4] = 0; m[5] = T(4.0 / 5.0); m[6] = T(-1.0 / 5.0); m[7] = T(4.0 / 105.0);
      m[8] = T(-1.0 / 280.0);
      break;
    case 10:
      m[0] = T(-35.0 / 294912.0); m[1] = T(405.0 / 229376.0); m[2] = T(-567.0 / 40960.0);
      m[3] = T(735.0 / 8192.0); m[4] = T(-19845.0 / 16384.0); m[5] = T(19845.0 / 16384.0);
      m[6] = T(-735.0 / 8192.0); m[7] = T(567.0 / 40960.0); m[8] = T(-405.0 / 229376.0);
      m[9] = T(35.0 / 294912.0);
      break;
    default:
      // The fully built CVector base is destroyed on the way out and
      // releases the taps.
      throw EFilterNotAvailable(size);
  }
}

#endif  // VORT_CFILTER_H
