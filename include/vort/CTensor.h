// CTensor<T>: an owning stack of zSize planes of xSize x ySize elements;
// element (x, y, z) at (z * ySize + y) * xSize + x.
//
// CTensor<float> also reads and writes binary PPM pictures (three planes:
// red, green, blue, values 0..255) and resamples plane by plane.
#ifndef VORT_CTENSOR_H
#define VORT_CTENSOR_H

#include "CMatrix.h"
#include "Exceptions.h"

template <class T>
class CTensor {
 public:
  CTensor() : mXSize(0), mYSize(0), mZSize(0), mData(nullptr) {}
  CTensor(int xSize, int ySize, int zSize);
  CTensor(int xSize, int ySize, int zSize, const T value);
  CTensor(const CTensor<T>& other);
  virtual ~CTensor() { NContainer::deleteArray(mData); }

  // Copy assignment always releases the target's array and takes the source's
  // shape; an empty source leaves the target empty. Self-assignment is a no-op.
  CTensor<T>& operator=(const CTensor<T>& other);
  // Sets every element; sizes unchanged.
  CTensor<T>& operator=(const T value);

  // Releases the array and allocates one of the new sizes; values unspecified.
  void setSize(int xSize, int ySize, int zSize);

  // Copies plane z into `matrix`, which must already be xSize x ySize
  // (ETensorIncompatibleSize otherwise, matrix untouched).
  void getMatrix(CMatrix<T>& matrix, int z) const;

  // Binary PPM (P6) input and output; see PPM.h for the accepted layout and
  // for how failures are reported.
  void readFromPPM(const char* path);
  bool writeToPPM(const char* path) const;

  // Plane-by-plane resampling, see CMatrix.
  void downsample(int newXSize, int newYSize);
  void downsample(int newXSize, int newYSize, CTensor<float>& weights);
  void upsampleBilinear(int newXSize, int newYSize);

  T& operator()(int x, int y, int z) const { return mData[(z * mYSize + y) * mXSize + x]; }
  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }
  int zSize() const { return mZSize; }
  int size() const { return mXSize * mYSize * mZSize; }
  T* data() const { return mData; }

 protected:
  int mXSize;
  int mYSize;
  int mZSize;
  T* mData;
};

// ---- implementation ----

template <class T>
CTensor<T>::CTensor(int xSize, int ySize, int zSize)
    : mXSize(xSize), mYSize(ySize), mZSize(zSize), mData(nullptr) {
  mData = NContainer::newArray<T>(NContainer::elementCount("CTensor", xSize, ySize, zSize, 3));
}

template <class T>
CTensor<T>::CTensor(int xSize, int ySize, int zSize, const T value)
    : mXSize(xSize), mYSize(ySize), mZSize(zSize), mData(nullptr) {
  const int n = NContainer::elementCount("CTensor", xSize, ySize, zSize, 3);
  mData = NContainer::newArray<T>(n);
  for (int i = 0; i < n; ++i) mData[i] = value;
}

template <class T>
CTensor<T>::CTensor(const CTensor<T>& other)
    : mXSize(other.mXSize), mYSize(other.mYSize), mZSize(other.mZSize), mData(nullptr) {
  if (other.mData == nullptr) return;
  const int n = size();
  mData = NContainer::newArray<T>(n);
  for (int i = 0; i < n; ++i) mData[i] = other.mData[i];
}

template <class T>
CTensor<T>& CTensor<T>::operator=(const CTensor<T>& other) {
  if (this == &other) return *this;
  NContainer::deleteArray(mData);
  mData = nullptr;
  mXSize = mYSize = mZSize = 0;
  if (other.mData == nullptr || other.size() == 0) return *this;
  const int n = other.size();
  mData = NContainer::newArray<T>(n);
  mXSize = other.mXSize;
  mYSize = other.mYSize;
  mZSize = other.mZSize;
  for (int i = 0; i < n; ++i) mData[i] = other.mData[i];
  return *this;
}

template <class T>
CTensor<T>& CTensor<T>::operator=(const T value) {
  const int n = size();
  for (int i = 0; i < n; ++i) mData[i] = value;
  return *this;
}

template <class T>
void CTensor<T>::setSize(int xSize, int ySize, int zSize) {
  NContainer::deleteArray(mData);
  mData = nullptr;
  mXSize = mYSize = mZSize = 0;
  mData = NContainer::newArray<T>(NContainer::elementCount("CTensor", xSize, ySize, zSize, 3));
  mXSize = xSize;
  mYSize = ySize;
  mZSize = zSize;
}

template <class T>
void CTensor<T>::getMatrix(CMatrix<T>& matrix, int z) const {
  if (matrix.xSize() != mXSize || matrix.ySize() != mYSize)
    throw ETensorIncompatibleSize(matrix.xSize(), mXSize, matrix.ySize(), mYSize);
  const int n = mXSize * mYSize;
  const T* plane = mData + z * n;
  T* out = matrix.data();
  for (int i = 0; i < n; ++i) out[i] = plane[i];
}

#include "PPM.h"
#include "Resampling.h"

#endif  // VORT_CTENSOR_H
