// CMatrix<T>: an owning row-major matrix; element (x, y) at y * xSize + x.
//
// Resampling members of CMatrix<float> (area and weighted downsampling,
// bilinear upsampling) are declared here and defined in Resampling.h.
#ifndef VORT_CMATRIX_H
#define VORT_CMATRIX_H

#include "CVector.h"

template <class T>
class CMatrix {
 public:
  CMatrix() : mXSize(0), mYSize(0), mData(nullptr) {}
  CMatrix(int xSize, int ySize);
  CMatrix(int xSize, int ySize, const T value);
  CMatrix(const CMatrix<T>& other);
  virtual ~CMatrix() { NContainer::deleteArray(mData); }

  // Copy assignment always releases the target's array and takes the source's
  // shape; an empty source leaves the target empty. Self-assignment is a no-op.
  CMatrix<T>& operator=(const CMatrix<T>& other);
  // Sets every element; sizes unchanged.
  CMatrix<T>& operator=(const T value);

  // Releases the array and allocates one of the new sizes; values unspecified.
  void setSize(int xSize, int ySize);

  // Area averaging to a smaller size: 0 < newXSize <= xSize, 0 < newYSize <= ySize.
  void downsample(int newXSize, int newYSize);
  // Weighted scattering onto the coarser grid; `weights` has the old sizes.
  void downsample(int newXSize, int newYSize, CMatrix<float>& weights);
  // Bilinear interpolation at pixel centres, any positive new size.
  void upsampleBilinear(int newXSize, int newYSize);

  T& operator()(int x, int y) const { return mData[y * mXSize + x]; }
  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }
  int size() const { return mXSize * mYSize; }
  T* data() const { return mData; }

 protected:
  int mXSize;
  int mYSize;
  T* mData;
};

// ---- implementation ----

template <class T>
CMatrix<T>::CMatrix(int xSize, int ySize) : mXSize(xSize), mYSize(ySize), mData(nullptr) {
  mData = NContainer::newArray<T>(NContainer::elementCount("CMatrix", xSize, ySize, 1, 2));
}

template <class T>
CMatrix<T>::CMatrix(int xSize, int ySize, const T value)
    : mXSize(xSize), mYSize(ySize), mData(nullptr) {
  const int n = NContainer::elementCount("CMatrix", xSize, ySize, 1, 2);
  mData = NContainer::newArray<T>(n);
  for (int i = 0; i < n; ++i) mData[i] = value;
}

template <class T>
CMatrix<T>::CMatrix(const CMatrix<T>& other)
    : mXSize(other.mXSize), mYSize(other.mYSize), mData(nullptr) {
  if (other.mData == nullptr) return;
  const int n = mXSize * mYSize;
  mData = NContainer::newArray<T>(n);
  for (int i = 0; i < n; ++i) mData[i] = other.mData[i];
}

template <class T>
CMatrix<T>& CMatrix<T>::operator=(const CMatrix<T>& other) {
  if (this == &other) return *this;
  NContainer::deleteArray(mData);
  mData = nullptr;
  mXSize = mYSize = 0;
  if (other.mData == nullptr || other.size() == 0) return *this;
  const int n = other.size();
  mData = NContainer::newArray<T>(n);
  mXSize = other.mXSize;
  mYSize = other.mYSize;
  for (int i = 0; i < n; ++i) mData[i] = other.mData[i];
  return *this;
}

template <class T>
CMatrix<T>& CMatrix<T>::operator=(const T value) {
  const int n = size();
  for (int i = 0; i < n; ++i) mData[i] = value;
  return *this;
}

template <class T>
void CMatrix<T>::setSize(int xSize, int ySize) {
  NContainer::deleteArray(mData);
  mData = nullptr;
  mXSize = mYSize = 0;
  mData = NContainer::newArray<T>(NContainer::elementCount("CMatrix", xSize, ySize, 1, 2));
  mXSize = xSize;
  mYSize = ySize;
}

#endif  // VORT_CMATRIX_H
