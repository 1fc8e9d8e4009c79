// CVector<T>: an owning array of `size` elements with a 32-bit signed size.
#ifndef VORT_CVECTOR_H
#define VORT_CVECTOR_H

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
  mData = new T[size];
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
  mData = new T[size];
  mSize = size;
}

#endif  // VORT_CVECTOR_H
