// CVector<T>: an owning array of `size` elements with a 32-bit signed size.
#ifndef VORT_CVECTOR_H
#define VORT_CVECTOR_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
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

// Arrays of the containers. Elements without constructors come from malloc,
// except arrays of kHugeArrayBytes and more: those are mapped from the system
// on their own, start on a 2 MiB boundary and ask for transparent huge pages
// (a 1920 x 1080 plane is then mapped in a few 2 MiB faults instead of two
// thousand 4 KiB ones, which cost more than the arithmetic done on them), and
// go back to the system when deleted. Freed from a thread's malloc arena they
// would stay with that arena, out of reach of the other threads' next arrays,
// and the peak would hold both. A 16-byte header before every such array
// records how it was obtained. Values are left uninitialised, as new T[n]
// leaves them for such types.
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;
constexpr std::size_t kHugeArrayBytes = std::size_t(4) << 20;

template <class T>
constexpr bool kPlainElements =
    std::is_trivially_default_constructible<T>::value && std::is_trivially_destructible<T>::value;

// Where a plain array's memory starts and how long its mapping is (0: from
// malloc).
struct ArrayHeader {
  void* base;
  std::size_t mapped;
};
constexpr std::size_t kArrayHeaderBytes = 16;
static_assert(sizeof(ArrayHeader) <= kArrayHeaderBytes, "header fits its slot");

// glibc raises its threshold for giving a block a mapping of its own to the
// size of the largest such block freed (and its trim threshold to twice that),
// so that the arrays of a computation below that size come back from the
// heap instead of from fresh pages. The large arrays here never pass through
// malloc, which would therefore keep mapping every block above 128 KiB: the
// first large array raises the thresholds as the release of a block of
// kHugeArrayBytes would. A program that sets its own (after calling this)
// keeps them.
inline void raiseMallocThresholds() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && !defined(__SANITIZE_ADDRESS__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHugeArrayBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHugeArrayBytes));
  });
#endif
}

template <class T>
T* newArray(std::size_t count) {
  if constexpr (!kPlainElements<T>) {
    return new T[count];
  } else {
    static_assert(alignof(T) <= kArrayHeaderBytes, "malloc's alignment survives the header");
    if (count > (SIZE_MAX - 4 * kHugePageBytes) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(T);
    ArrayHeader header{nullptr, 0};
    char* start = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer watches malloc's blocks only: large arrays stay
    // on its heap there, aligned all the same.
    if (bytes >= kHugeArrayBytes) {
      void* p = nullptr;
      if (posix_memalign(&p, kHugePageBytes, kHugePageBytes + bytes) != 0) throw std::bad_alloc();
      header.base = p;
      start = static_cast<char*>(p) + kHugePageBytes;
    }
#elif defined(__linux__)
    if (bytes >= kHugeArrayBytes) {
      raiseMallocThresholds();
      // Whole pages, and one huge page more, so that a 2 MiB boundary with
      // room for the header lies inside; the unused ends are unmapped again.
      const std::size_t page = 4096;
      const std::size_t pages = (bytes + page - 1) / page * page;
      const std::size_t length = pages + kHugePageBytes;
      void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      char* base = static_cast<char*>(p);
      const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) + kArrayHeaderBytes;
      start = base + ((first + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes -
                      reinterpret_cast<std::uintptr_t>(base));
      // Keep the page holding the header; give back what lies beyond the array.
      char* const keep = start - page;
      if (keep > base) {
        munmap(base, static_cast<std::size_t>(keep - base));
        base = keep;
      }
      char* const end = start + pages;  // start <= p + 2 MiB, so end <= p + length
      char* const mappedEnd = static_cast<char*>(p) + length;
      if (mappedEnd > end) munmap(end, static_cast<std::size_t>(mappedEnd - end));
      header.base = base;
      header.mapped = static_cast<std::size_t>(end - base);
#if defined(MADV_HUGEPAGE)
      madvise(start, bytes, MADV_HUGEPAGE);  // advice only: refused advice changes nothing
#endif
    }
#endif
    if (start == nullptr) {
      void* p = std::malloc(kArrayHeaderBytes + bytes);
      if (p == nullptr) throw std::bad_alloc();
      header.base = p;
      start = static_cast<char*>(p) + kArrayHeaderBytes;
    }
    *reinterpret_cast<ArrayHeader*>(start - kArrayHeaderBytes) = header;
    return reinterpret_cast<T*>(start);
  }
}

template <class T>
void deleteArray(T* array) {
  if constexpr (!kPlainElements<T>) {
    delete[] array;
  } else {
    if (array == nullptr) return;
    const ArrayHeader header =
        *reinterpret_cast<const ArrayHeader*>(reinterpret_cast<char*>(array) - kArrayHeaderBytes);
#if defined(__linux__)
    if (header.mapped != 0) {
      munmap(header.base, header.mapped);
      return;
    }
#endif
    std::free(header.base);
  }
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
