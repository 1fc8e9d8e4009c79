// CVector<T>: an owning array of `size` elements with a 32-bit signed size.
#ifndef VORT_CVECTOR_H
#define VORT_CVECTOR_H

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// Arrays of the containers. Elements without constructors come from malloc;
// arrays of kHugeArrayBytes and more start on a 2 MiB boundary and ask the
// kernel for transparent huge pages: a 1920 x 1080 plane is then mapped in a
// few 2 MiB faults instead of two thousand 4 KiB ones, which cost more than
// the arithmetic done on them. Values are left uninitialised, as new T[n]
// leaves them for such types.
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;
constexpr std::size_t kHugeArrayBytes = std::size_t(4) << 20;

template <class T>
constexpr bool kPlainElements =
    std::is_trivially_default_constructible<T>::value && std::is_trivially_destructible<T>::value;

template <class T>
T* newArray(std::size_t count) {
  if constexpr (!kPlainElements<T>) {
    return new T[count];
  } else {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugeArrayBytes) {
      if (posix_memalign(&p, kHugePageBytes, bytes) != 0) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      madvise(p, bytes, MADV_HUGEPAGE);  // advice only: refused advice changes nothing
#endif
    } else {
      p = std::malloc(bytes > 0 ? bytes : 1);
      if (p == nullptr) throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }
}

template <class T>
void deleteArray(T* array) {
  if constexpr (!kPlainElements<T>)
    delete[] array;
  else
    std::free(array);
}

// An owning pointer to an array of newArray.
template <class T>
struct ArrayDeleter {
  void operator()(T* array) const { deleteArray(array); }
};
template <class T>
using ArrayPtr = std::unique_ptr<T[], ArrayDeleter<T>>;

}  // namespace NContainer

template <class T>
class CVector {
 public:
  CVector() : mSize(0), mData(nullptr) {}
  explicit CVector(int size);
  CVector(const CVector<T>& other);
  virtual ~CVector() { NContainer::deleteArray(mData); }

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
  mData = NContainer::newArray<T>(NContainer::elementCount("CVector", size));
}

template <class T>
CVector<T>::CVector(const CVector<T>& other) : mSize(other.mSize), mData(nullptr) {
  if (other.mData == nullptr) return;
  mData = NContainer::newArray<T>(mSize);
  for (int i = 0; i < mSize; ++i) mData[i] = other.mData[i];
}

template <class T>
CVector<T>& CVector<T>::operator=(const CVector<T>& other) {
  if (this == &other) return *this;
  NContainer::deleteArray(mData);
  mData = nullptr;
  mSize = 0;
  if (other.mData == nullptr || other.mSize == 0) return *this;
  mData = NContainer::newArray<T>(other.mSize);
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
  NContainer::deleteArray(mData);
  mData = nullptr;
  mSize = 0;
  mData = NContainer::newArray<T>(NContainer::elementCount("CVector", size));
  mSize = size;
}

#endif  // VORT_CVECTOR_H
