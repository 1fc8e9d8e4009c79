// Layout, copy and assignment semantics of the containers, getMatrix, and the
// messages of the exception types.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#endif

#include "testing.h"
#include "vort/CMatrix.h"
#include "vort/CTensor.h"
#include "vort/CVector.h"
#include "vort/Exceptions.h"

namespace {

// A tensor whose element at linear index i holds i, so any misplaced copy shows.
CTensor<float> indexed(int xSize, int ySize, int zSize) {
  // Relies on t.data() running through the whole tensor in one contiguous block, so one index
  // covers all planes. The int to float conversion is exact for the small sizes used here.
  CTensor<float> t(xSize, ySize, zSize);
  for (int i = 0; i < t.size(); ++i) t.data()[i] = static_cast<float>(i);
  return t;
}

// Uses EXPECT rather than ASSERT, so one call reports every dimension that is wrong. A failure
// carries this helper's line, not the caller's.
void expectEmpty(const CTensor<float>& t) {
  EXPECT_EQ(t.xSize(), 0);
  EXPECT_EQ(t.ySize(), 0);
  EXPECT_EQ(t.zSize(), 0);
  EXPECT_EQ(t.size(), 0);
}

}  // namespace

// Offsets follow z * xSize * ySize + y * xSize + x. For (1, 2, 1) in a 4 x 3 x 2 tensor that is 12
// + 8 + 1 = 21. Code that walks data() directly depends on this order.
TEST(Containers, tensorLayoutIsPlaneThenRowThenColumn) {
  CTensor<float> t(4, 3, 2, 0.0f);
  EXPECT_EQ(&t(1, 2, 1) - t.data(), 21);
  EXPECT_EQ(&t(0, 0, 1) - t.data(), 12);
  EXPECT_EQ(t.size(), 24);
}

TEST(Containers, matrixLayoutIsRowThenColumn) {
  CMatrix<float> m(4, 3, 0.0f);
  // Index y * xSize + x: 1 * 4 + 3 = 7 is the last element of row 1, and the next address, 8,
  // starts row 2, so rows have no padding between them.
  EXPECT_EQ(&m(3, 1) - m.data(), 7);
  EXPECT_EQ(&m(0, 2) - m.data(), 8);
  EXPECT_EQ(m.size(), 12);
}

// The tensor is filled with ones before it is set to zero, because fresh memory may happen to hold
// zeros and would hide an assignment that wrote nothing. Assigning a value must also keep the
// shape.
TEST(Containers, valueConstructorAndValueAssignmentFillEveryElement) {
  CTensor<float> t(3, 2, 2, 1.0f);
  for (int i = 0; i < t.size(); ++i) EXPECT_EQ(t.data()[i], 1.0f) << "i=" << i;
  t = 0.0f;
  EXPECT_EQ(t.xSize(), 3);
  EXPECT_EQ(t.zSize(), 2);
  for (int i = 0; i < t.size(); ++i) EXPECT_EQ(t.data()[i], 0.0f) << "i=" << i;
  CMatrix<float> m(2, 3, 1.0f);
  m = 0.0f;
  for (int i = 0; i < m.size(); ++i) EXPECT_EQ(m.data()[i], 0.0f) << "i=" << i;
}

TEST(Containers, copyIsDeepAndKeepsOrder) {
  CTensor<float> source = indexed(3, 2, 2);
  CTensor<float> copy(source);
  // Fatal on purpose: the loop below reads 12 elements and would run past a shorter copy.
  ASSERT_EQ(copy.size(), 12);
  EXPECT_NE(copy.data(), source.data());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(copy.data()[i], static_cast<float>(i)) << "i=" << i;
  // Writing to the source after the copy shows the two share no storage; the copy keeps the 0 that
  // indexed() put at index 0.
  source(0, 0, 0) = 99.0f;
  EXPECT_EQ(copy(0, 0, 0), 0.0f);
}

TEST(Containers, copyOfEmptyIsEmpty) {
  CTensor<float> empty;
  CTensor<float> copy(empty);
  expectEmpty(copy);
  CMatrix<float> emptyMatrix;
  CMatrix<float> matrixCopy(emptyMatrix);
  EXPECT_EQ(matrixCopy.xSize(), 0);
  EXPECT_EQ(matrixCopy.ySize(), 0);
}

TEST(Containers, assigningEmptyEmptiesTheTarget) {
  CTensor<float> target = indexed(2, 2, 3);
  // The target owns 12 elements beforehand. A null data() afterwards shows that the old array was
  // let go, not merely hidden behind zero sizes.
  target = CTensor<float>();
  expectEmpty(target);
  EXPECT_EQ(target.data(), nullptr);
  CMatrix<float> matrix(3, 3, 1.0f);
  matrix = CMatrix<float>();
  EXPECT_EQ(matrix.size(), 0);
  EXPECT_EQ(matrix.data(), nullptr);
}

TEST(Containers, selfAssignmentChangesNothing) {
  CTensor<float> t = indexed(3, 2, 2);
  const float* before = t.data();
  // Going through a reference puts the same object on both sides without a literal t = t, which
  // some compilers warn about.
  CTensor<float>& alias = t;
  t = alias;
  // An unchanged pointer rules out a reallocation. An assignment that released its own array
  // before copying would read freed memory here.
  EXPECT_EQ(t.data(), before);
  EXPECT_EQ(t.xSize(), 3);
  EXPECT_EQ(t.ySize(), 2);
  EXPECT_EQ(t.zSize(), 2);
  for (int i = 0; i < t.size(); ++i) EXPECT_EQ(t.data()[i], static_cast<float>(i)) << "i=" << i;
}

TEST(Containers, assignmentTakesTheSourceShape) {
  // The shapes differ in every dimension and the count grows from 12 to 25, so an assignment that
  // kept the old array would write past its end.
  CTensor<float> target = indexed(2, 2, 3);
  const CTensor<float> source = indexed(5, 5, 1);
  target = source;
  EXPECT_EQ(target.xSize(), 5);
  EXPECT_EQ(target.ySize(), 5);
  EXPECT_EQ(target.zSize(), 1);
  EXPECT_NE(target.data(), source.data());
  for (int i = 0; i < 25; ++i) EXPECT_EQ(target.data()[i], static_cast<float>(i)) << "i=" << i;

  CMatrix<float> m(1, 1, 7.0f);
  CMatrix<float> wide(3, 2, 4.0f);
  m = wide;
  EXPECT_EQ(m.xSize(), 3);
  EXPECT_EQ(m.ySize(), 2);
  // (2, 1) is the last of the six elements, index 1 * 3 + 2 = 5, well outside the single element m
  // started with.
  EXPECT_EQ(m(2, 1), 4.0f);
}

// Only the sizes are checked after setSize, 4 * 3 * 5 = 60 and 6 * 2 = 12. Nothing here promises
// that old values survive or that new elements are initialised.
TEST(Containers, setSizeReshapes) {
  CTensor<float> t = indexed(2, 2, 2);
  t.setSize(4, 3, 5);
  EXPECT_EQ(t.xSize(), 4);
  EXPECT_EQ(t.ySize(), 3);
  EXPECT_EQ(t.zSize(), 5);
  EXPECT_EQ(t.size(), 60);
  CMatrix<float> m;
  m.setSize(6, 2);
  EXPECT_EQ(m.size(), 12);
}

TEST(Containers, vectorsOfTensorsAndStringsStartEmptyAndCopyDeeply) {
  CVector<CTensor<float>> tensors(2);
  EXPECT_EQ(tensors.size(), 2);
  expectEmpty(tensors(0));
  // Holds 0 and 1. The copy is taken before element 0 becomes 5, so it must still read 0 and 1,
  // which needs each tensor's own copy operation and not a copy of its pointer.
  tensors(1) = indexed(2, 1, 1);
  CVector<CTensor<float>> copy(tensors);
  tensors(1)(0, 0, 0) = 5.0f;
  EXPECT_EQ(copy(1)(0, 0, 0), 0.0f);
  EXPECT_EQ(copy(1)(1, 0, 0), 1.0f);

  // Strings manage their own storage, so the container has to construct and assign them one by
  // one; copying their bytes would not be valid.
  CVector<std::string> names(3);
  EXPECT_EQ(names(2), "");
  names(0) = "frame10";
  CVector<std::string> other;
  other = names;
  EXPECT_EQ(other.size(), 3);
  EXPECT_EQ(other(0), "frame10");
}

// Large arrays start on a huge-page boundary (so that the kernel can map them
// in 2 MiB pages); small ones and arrays of class elements are ordinary, and
// every kind is released and copied without fault (the sanitizer build checks
// the pairing of allocation and release).
TEST(Containers, largeArraysStartOnAHugePageBoundary) {
  // Distance in bytes from the last huge-page boundary at or below p; 0 means that p lies on one.
  const auto offset = [](const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % NContainer::kHugePageBytes;
  };
  CTensor<float> frame(1024, 1024, 3);  // 12 MiB
  EXPECT_EQ(offset(frame.data()), 0u);
  CMatrix<float> plane(1024, 1024);  // 4 MiB, the smallest size that asks
  EXPECT_EQ(offset(plane.data()), 0u);
  // Grows the matrix to 8 MiB, so the array that setSize allocates must be aligned like one from
  // the constructor.
  plane.setSize(2048, 1024);
  EXPECT_EQ(offset(plane.data()), 0u);
  CTensor<float> copy(frame);
  EXPECT_EQ(offset(copy.data()), 0u);
  copy.downsample(700, 700);
  EXPECT_EQ(copy.xSize(), 700);
  CVector<double> small(10);
  small = 1.5;
  EXPECT_EQ(small(9), 1.5);
  CVector<std::string> names(600000);  // 19 MB of class elements, built by new[]
  // Reading the last element checks that construction reached the end of the array.
  EXPECT_EQ(names(599999), "");
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// A large array goes back to the system when released, whichever thread
// allocated it and whatever malloc is told (the programs keep freed blocks up
// to 32 MiB): held in a thread's malloc arena it would stay out of reach of
// the other threads' next arrays. Afterwards no page of it is mapped.
TEST(Containers, largeArraysAreUnmappedWhenReleased) {
  // With a 32 MiB threshold, malloc would serve a 16 MiB request from its heap instead of a
  // separate mapping, and the trim threshold lets it keep freed memory. Both settings apply to the
  // whole process and stay in force for tests that run later in it.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  char* start = nullptr;
  std::size_t bytes = 0;
  // The matrix is destroyed when the lambda returns. The join makes start and bytes visible to
  // this thread and ensures that the release has happened before the range is queried again.
  std::thread([&] {
    CMatrix<float> plane(2048, 2048);  // 16 MiB
    plane = 1.0f;
    EXPECT_EQ(plane(2047, 2047), 1.0f);
    start = reinterpret_cast<char*>(plane.data());
    bytes = 2048 * 2048 * sizeof(float);
    // mincore fills one byte per page, here 16 MiB / 4096 = 4096 entries, and needs a page-aligned
    // start address. Success while the matrix is alive shows that the later failure comes from the
    // release.
    std::vector<unsigned char> resident(bytes / 4096);
    EXPECT_EQ(mincore(start, bytes, resident.data()), 0);
  }).join();
  // Allocated before the call, so that nothing comes between mincore and the check of errno. For a
  // range with unmapped pages mincore returns -1 and sets ENOMEM; start is only an address by now
  // and must not be dereferenced.
  std::vector<unsigned char> resident(bytes / 4096);
  EXPECT_EQ(mincore(start, bytes, resident.data()), -1);
  EXPECT_EQ(errno, ENOMEM);
}
#endif

TEST(Containers, getMatrixCopiesOnePlane) {
  const CTensor<float> t = indexed(4, 3, 2);
  // Already has the tensor's x and y sizes, which getMatrix requires. Plane 1 starts at 4 * 3 =
  // 12, the offset in the expected values.
  CMatrix<float> plane(4, 3);
  t.getMatrix(plane, 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(plane(x, y), static_cast<float>(12 + y * 4 + x)) << "x=" << x << " y=" << y;
}

TEST(Containers, getMatrixOfTheWrongSizeThrowsAndLeavesTheMatrix) {
  const CTensor<float> t = indexed(4, 3, 2);
  // The fill of -1 does not occur in the tensor, which holds 0 to 23, so even a partial copy
  // before the throw would show. In the message the matrix size comes before the tensor size, and
  // y is printed although it matches.
  CMatrix<float> wide(5, 3, -1.0f);
  const std::string err = captureCerr([&] {
    EXPECT_THROW(t.getMatrix(wide, 0), ETensorIncompatibleSize);
  });
  EXPECT_EQ(err, "Exception ETensorIncompatibleSize: x = 5:4, y = 3:3\n");
  for (int i = 0; i < wide.size(); ++i) EXPECT_EQ(wide.data()[i], -1.0f) << "i=" << i;
}

// Sizes whose element count does not fit the int index are refused before
// anything is allocated; wrapped, 16930 x 16930 x 15 would be a small array
// that every later index overruns.
TEST(Containers, sizesBeyondTheIndexRangeAreRefused) {
  // Each make defers its construction until the loop runs it under capture. The products are
  // chosen around the limit: 16930 * 16930 * 15 = 4299373500 would wrap to 4406204 in 32 bits,
  // 65536 * 65536 to 0, and 65536 * 32768 is exactly one more than INT_MAX.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {"tensorWraps", [] { CTensor<float>(16930, 16930, 15); },
       "CTensor size 16930 x 16930 x 15 has more than 2147483647 elements"},
      {"tensorValue", [] { CTensor<float>(65536, 65536, 1, 0.0f); },
       "CTensor size 65536 x 65536 x 1 has more than 2147483647 elements"},
      {"tensorSetSize", [] { CTensor<float> t; t.setSize(1 << 16, 1 << 15, 1); },
       "CTensor size 65536 x 32768 x 1 has more than 2147483647 elements"},
      {"tensorNegative", [] { CTensor<float>(4, -3, 2); }, "CTensor size 4 x -3 x 2 is negative"},
      {"matrix", [] { CMatrix<float>(46341, 46341); },
       "CMatrix size 46341 x 46341 has more than 2147483647 elements"},
      {"matrixValue", [] { CMatrix<float>(-1, 2, 0.0f); }, "CMatrix size -1 x 2 is negative"},
      {"matrixSetSize", [] { CMatrix<float> m; m.setSize(3, 1 << 30); },
       "CMatrix size 3 x 1073741824 has more than 2147483647 elements"},
      {"vector", [] { CVector<float>(-5); }, "CVector size -5 is negative"},
      {"vectorSetSize", [] { CVector<float> v; v.setSize(-1); }, "CVector size -1 is negative"},
      {"upsampleWraps", [] { CMatrix<float> m(2, 2, 0.0f); m.upsampleBilinear(46341, 46341); },
       "CMatrix size 46341 x 46341 has more than 2147483647 elements"},
      {"tensorUpsample", [] { CTensor<float> t(2, 2, 3, 0.0f); t.upsampleBilinear(30000, 30000); },
       "CTensor size 30000 x 30000 x 3 has more than 2147483647 elements"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = captureCerr([&] { EXPECT_THROW(c.make(), ESizeTooLarge); });
    // Compares the whole captured text, so a second line, or a message printed twice, fails as
    // well.
    EXPECT_EQ(err, std::string("Exception ESizeTooLarge: ") + c.message + "\n");
  }
  // The largest counts that fit are still accepted (no allocation: zero planes).
  EXPECT_EQ(CTensor<float>(INT_MAX, 1, 0).size(), 0);
  // 46340 * 46340 = 2147395600 still fits in an int, while 46341 * 46341 = 2147488281, refused
  // above, does not.
  EXPECT_EQ(CTensor<float>(46340, 46340, 0).zSize(), 0);
}

// The lambdas build each exception as a temporary and never throw it, so any captured text comes
// from the object's own construction and destruction, not from a handler.
TEST(Exceptions, eachTypePrintsItsLineWhenConstructed) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {"filterSize", [] { EFilterIncompatibleSize(300, 100); },
       "Exception EFilterIncompatibleSize: Initial container size: 300  Resulting container "
       "size: 100\n"},
      {"fileFormat", [] { EInvalidFileFormat("PPM"); },
       "Exception EInvalidFileFormat: File is not in PPM format\n"},
      {"fileFormatWithReason", [] { EInvalidFileFormat("PPM", "a.ppm", "zero size 0 x 4"); },
       "Exception EInvalidFileFormat: File is not in PPM format (a.ppm: zero size 0 x 4)\n"},
      {"filterNotAvailable", [] { EFilterNotAvailable(7); },
       "Exception EFilterNotAvailable: Mask size: 7\n"},
      {"tensorSize", [] { ETensorIncompatibleSize(5, 4, 3, 3); },
       "Exception ETensorIncompatibleSize: x = 5:4, y = 3:3\n"},
      {"matrices", [] { EIncompatibleMatrices(2, 3, 4, 5); },
       "Exception EIncompatibleMatrices: M1 = 2x3  M2 = 4x5\n"},
      {"nonquadratic", [] { ENonquadraticMatrix(2, 3); },
       "Exception ENonquadarticMatrix: M = 2x3\n"},
      {"sizeTooLarge", [] { ESizeTooLarge("CVector size -5 is negative"); },
       "Exception ESizeTooLarge: CVector size -5 is negative\n"},
      {"invalidArgument", [] { EInvalidArgument("runFlow: alpha = 0 is not positive"); },
       "Exception EInvalidArgument: runFlow: alpha = 0 is not positive\n"},
      {"fileAccess", [] { EFileAccess(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captureCerr(c.make), c.message);
  }
}
