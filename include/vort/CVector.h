// CVector<T>: an owning array of `size` elements with a 32-bit signed size.
#ifndef VORT_CVECTOR_H
#define VORT_CVECTOR_H

#include <climits>
#include <string>

#include "Exceptions.h"

namespace NContainer {

// Element count of a container of the given sizes. Every index is an int, so
// a negative size or a product beyond INT_MAX is refused (ESizeTooLarge,
// naming the container and its sizes) before anything is allocated, rather
// than wrapped to a smaller array that later indexes would overrun.
inline int elementCount(const char* container, int x, int y = 1, int z = 1, int dimensions = 1) {
  const auto sizes = [&]() {
    std::string text = std::string(container) + " size " + std::to_string(x);
    if (dimensions > 1) text += " x " + std::to_string(y);
    if (dimensions > 2) text += " x " + std::to_string(z);
    return text;
  };
  if (x < 0 || y < 0 || z < 0) throw ESizeTooLarge(sizes() + " is negative");
  const long long xy = static_cast<long long>(x) * y;  // < 2^62
  if (xy > INT_MAX || (z > 0 && xy > INT_MAX / z))
    throw ESizeTooLarge(sizes() + " has more than " + std::to_string(INT_MAX) + " elements");
  return static_cast<int>(xy * z);
}

}  // namespace NContainer

template <class T>
class CVector {
 public:
  CVector() : mSize(0), mData(nullptr) {}
  explicit CVector(int size);
  CVector(const CVector<T>& other);
  virtual ~CVector() { delete[] mData; }

  CVector<T>& operator=(const CVector<T>& other);
  CVector<T>& operator=(const T value);

  // Releases the array and allocates `size` default-constructed elements.
  void setSize(int size);

  T& operator()(int i) const { return mData[i]; }
  int size() const { return mSize; }
  T* data() const { return mData; }

 protected:
  int mSize;
  T* mData;
};

// ---- implementation ----

template <class T>
CVector<T>::CVector(int size) : mSize(size), mData(nullptr) {
  mData = new T[NContainer::elementCount("CVector", size)];
}

template <class T>
CVector<T>::CVector(const CVector<T>& other) : mSize(other.mSize), mData(nullptr) {
  if (other.mData == nullptr) return;
  mData = new T[mSize];
  for (int i = 0; i < mSize; ++i) mData[i] = other.mData[i];
}

template <class T>
CVector<T>& CVector<T>::operator=(const CVector<T>& other) {
  if (this == &other) return *this;
  delete[] mData;
  mData = nullptr;
  mSize = 0;
  if (other.mData == nullptr || other.mSize == 0) return *this;
  mData = new T[other.mSize];
  mSize = other.mSize;
  for (int i = 0; i < mSize; ++i) mData[i] = other.mData[i];
  return *this;
}

template <class T>
CVector<T>& CVector<T>::operator=(const T value) {
  for (int i = 0; i < mSize; ++i) mData[i] = value;
  return *this;
}

template <class T>
void CVector<T>::setSize(int size) {
  delete[] mData;
  mData = nullptr;
  mSize = 0;
  mData = new T[NContainer::elementCount("CVector", size)];
  mSize = size;
}

#endif  // VORT_CVECTOR_H
