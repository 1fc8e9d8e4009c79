// Area downsampling, weighted downsampling and bilinear resampling of matrices
// and tensors, and how they treat sizes outside their domain.
#include <initializer_list>
#include <vector>

#include "testing.h"
#include "vort/CMatrix.h"
#include "vort/CTensor.h"

namespace {

// A matrix whose rows are given one after another.
CMatrix<float> matrixOf(int xSize, int ySize, std::initializer_list<float> values) {
  CMatrix<float> m(xSize, ySize);
  int i = 0;
  for (float v : values) m.data()[i++] = v;
  return m;
}

// A matrix of distinct, irregular values.
CMatrix<float> irregularMatrix(int xSize, int ySize, float seed) {
  CMatrix<float> m(xSize, ySize);
  for (int i = 0; i < m.size(); ++i)
    m.data()[i] = seed + static_cast<float>((i * 37) % 101) * 0.37f;
  return m;
}

void expectBits(const CMatrix<float>& m,
                int xSize,
                int ySize,
                std::initializer_list<float> expected) {
  ASSERT_EQ(m.xSize(), xSize);
  ASSERT_EQ(m.ySize(), ySize);
  int i = 0;
  for (float e : expected) {
    EXPECT_TRUE(sameBits(e, m.data()[i])) << "x=" << i % xSize << " y=" << i / xSize;
    ++i;
  }
}

void expectSameMatrix(const CMatrix<float>& expected, const CMatrix<float>& actual) {
  ASSERT_EQ(actual.xSize(), expected.xSize());
  ASSERT_EQ(actual.ySize(), expected.ySize());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(sameBits(expected.data()[i], actual.data()[i]))
        << "x=" << i % expected.xSize() << " y=" << i / expected.xSize();
}

}  // namespace

TEST(AreaDownsampling, averagesTheCoveredAreas) {
  CMatrix<float> even = matrixOf(4, 1, {1, 2, 3, 4});
  even.downsample(2, 1);
  expectBits(even, 2, 1, {1.5f, 3.5f});

  CMatrix<float> odd = matrixOf(3, 1, {1, 2, 3});
  odd.downsample(2, 1);
  expectBits(odd, 2, 1, {1.3333334f, 2.6666667f});

  CMatrix<float> square = matrixOf(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  square.downsample(2, 2);
  expectBits(square, 2, 2, {2.3333333f, 3.6666667f, 6.3333335f, 7.6666665f});

  // Only the y pass runs: the column 1, 2, 3 gives 4/3 and 8/3 like the row.
  CMatrix<float> column = matrixOf(1, 3, {1, 2, 3});
  column.downsample(1, 2);
  expectBits(column, 1, 2, {1.3333334f, 2.6666667f});
}

TEST(AreaDownsampling, sameSizeKeepsValuesAndConstantsStayConstant) {
  const CMatrix<float> original = irregularMatrix(5, 4, 0.1f);
  CMatrix<float> same = original;
  same.downsample(5, 4);
  expectSameMatrix(original, same);

  for (const auto& size : {std::vector<int>{3, 2}, {1, 1}, {6, 1}, {4, 3}}) {
    CMatrix<float> constant(7, 5, 0.3f);
    constant.downsample(size[0], size[1]);
    ASSERT_EQ(constant.xSize(), size[0]);
    ASSERT_EQ(constant.ySize(), size[1]);
    // A target sums about 7/w * 5/h shares of 0.3 in float (at most 12 terms
    // per pass) and is scaled once: well under 1e-5 relative.
    for (int i = 0; i < constant.size(); ++i) EXPECT_NEAR(constant.data()[i], 0.3f, 3e-6) << i;
  }
}

TEST(WeightedDownsampling, dividesValueSumsByWeightSums) {
  // x lands at x/2: 0 -> target 0; 1 -> halves to 0 and 1; 2 -> 1; 3 -> half to 1.
  // Value sums 1 + 1 = 2 and 1 + 3 + 2 = 6, weight sums 1.5 and 2.
  CMatrix<float> ones = matrixOf(4, 1, {1, 2, 3, 4});
  CMatrix<float> unitWeights(4, 1, 1.0f);
  ones.downsample(2, 1, unitWeights);
  expectBits(ones, 2, 1, {1.3333334f, 3.0f});

  CMatrix<float> none = matrixOf(4, 1, {1, 2, 3, 4});
  CMatrix<float> zeroWeights(4, 1, 0.0f);
  none.downsample(2, 1, zeroWeights);
  expectBits(none, 2, 1, {0.0f, 0.0f});

  // Target 0 is reached only by pixels 0 and 1, both of weight 0 or less: it is
  // 0, not their average. Target 1 gets 3 (b 1) and 4 (b 0.5): 5 / 1.5.
  CMatrix<float> partial = matrixOf(4, 1, {1, 2, 3, 4});
  CMatrix<float> someWeights = matrixOf(4, 1, {0.0f, -1.0f, 1.0f, 1.0f});
  partial.downsample(2, 1, someWeights);
  expectBits(partial, 2, 1, {0.0f, 3.3333333f});

  // Weights enter the value sum as c * value and the weight sum as b * c.
  CMatrix<float> weighted = matrixOf(2, 1, {10, 20});
  CMatrix<float> twoWeights = matrixOf(2, 1, {1.0f, 3.0f});
  weighted.downsample(1, 1, twoWeights);
  // Pixel 1 lands at 0.5: b = 0.5 to target 0 only (no target 1).
  expectBits(weighted, 1, 1, {(10.0f + 30.0f) / (1.0f + 1.5f)});
}

TEST(WeightedDownsampling, spreadsOverFourTargetsIn2D) {
  // 4 x 4 to 3 x 3: scale 0.75, pixel (1, 1) lands at (0.75, 0.75).
  CMatrix<float> m(4, 4, 0.0f), weights(4, 4, 0.0f);
  m(1, 1) = 8.0f;
  weights(1, 1) = 2.0f;
  m.downsample(3, 3, weights);
  // Each of the four targets gets value v b and weight b c with v = 16, c = 2,
  // so each holds exactly v / c = 8; the others received nothing.
  expectBits(m, 3, 3, {8, 8, 0, 8, 8, 0, 0, 0, 0});
}

TEST(BilinearResampling, alignsPixelCentres) {
  const float a = 0.1f, b = 0.7f;
  CMatrix<float> row = matrixOf(2, 1, {a, b});
  row.upsampleBilinear(4, 1);
  // Targets at source positions -0.25, 0.25, 0.75, 1.25: the ends clamp to a
  // and b; inside, a (1 - t) in double plus t b in float, rounded once. The
  // single row sits at fy = 0 exactly, so the y step passes the row through.
  const float inner1 =
      static_cast<float>(static_cast<double>(a) * 0.75 + static_cast<double>(0.25f * b));
  const float inner2 =
      static_cast<float>(static_cast<double>(a) * 0.25 + static_cast<double>(0.75f * b));
  expectBits(row, 4, 1, {a, inner1, inner2, b});
  // ... which are 0.75a + 0.25b and 0.25a + 0.75b up to rounding.
  EXPECT_NEAR(row(1, 0), 0.25f, 1e-7);
  EXPECT_NEAR(row(2, 0), 0.55f, 1e-7);

  CMatrix<float> column = matrixOf(1, 2, {a, b});
  column.upsampleBilinear(1, 4);
  expectBits(column, 1, 4, {a, inner1, inner2, b});
}

// 3 x 2 to 5 x 3 with fractions that are not powers of two. The values pin the
// mixed precision: all-float arithmetic gives 0.459999919 at (3, 0), all-double
// 0.340000004 at (1, 0).
TEST(BilinearResampling, pinsTheMixedPrecision) {
  CMatrix<float> m = matrixOf(3, 2, {0.1f, 0.7f, 0.3f, 1.9f, 0.23f, 2.7f});
  m.upsampleBilinear(5, 3);
  // clang-format off
  expectBits(m, 5, 3, {0x1.99999ap-4f, 0x1.5c28f8p-2f, 0x1.666666p-1f, 0x1.d70a3ap-2f, 0x1.333334p-2f,
                       0x1p+0f,        0x1.926e96p-1f, 0x1.dc28f6p-2f, 0x1.16041cp+0f, 0x1.8p+0f,
                       0x1.e66666p+0f, 0x1.3b6458p+0f, 0x1.d70a3ep-3f, 0x1.b645a8p+0f, 0x1.59999ap+1f});
  // clang-format on
}

TEST(BilinearResampling, sameSizeKeepsValuesAndOnePixelFillsEverything) {
  const CMatrix<float> original = irregularMatrix(5, 3, 0.3f);
  CMatrix<float> same = original;
  same.upsampleBilinear(5, 3);
  expectSameMatrix(original, same);

  CMatrix<float> single(1, 1, 0.3f);
  single.upsampleBilinear(5, 3);
  ASSERT_EQ(single.xSize(), 5);
  ASSERT_EQ(single.ySize(), 3);
  // v (1 - t) + t v with tiny t: within a few ulps of v.
  for (int i = 0; i < single.size(); ++i) EXPECT_FLOAT_EQ(single.data()[i], 0.3f) << i;
}

TEST(BilinearResampling, shrinksToo) {
  // 4 -> 2: centres at 0.5 and 2.5, halfway between source pixels.
  CMatrix<float> row = matrixOf(4, 1, {1, 2, 3, 4});
  row.upsampleBilinear(2, 1);
  expectBits(row, 2, 1, {1.5f, 3.5f});
}

// Every tensor form resamples each plane exactly as the matrix member does.
TEST(TensorResampling, keepsThePlanesAndMatchesTheMatrixForm) {
  CTensor<float> source(5, 4, 3);
  CTensor<float> weights(5, 4, 3);
  for (int i = 0; i < source.size(); ++i) {
    source.data()[i] = static_cast<float>((i * 53) % 97) * 0.21f;
    weights.data()[i] = static_cast<float>((i * 31) % 7) - 2.0f;  // some <= 0
  }
  CTensor<float> area = source, weighted = source, bilinear = source;
  area.downsample(3, 2);
  weighted.downsample(3, 2, weights);
  bilinear.upsampleBilinear(8, 7);
  ASSERT_EQ(area.zSize(), 3);
  ASSERT_EQ(weighted.zSize(), 3);
  ASSERT_EQ(bilinear.zSize(), 3);
  for (int z = 0; z < 3; ++z) {
    SCOPED_TRACE(z);
    CMatrix<float> plane(5, 4), planeWeights(5, 4);
    source.getMatrix(plane, z);
    weights.getMatrix(planeWeights, z);
    CMatrix<float> a = plane, w = plane, b = plane;
    a.downsample(3, 2);
    w.downsample(3, 2, planeWeights);
    b.upsampleBilinear(8, 7);
    CMatrix<float> got(3, 2);
    area.getMatrix(got, z);
    expectSameMatrix(a, got);
    weighted.getMatrix(got, z);
    expectSameMatrix(w, got);
    CMatrix<float> gotB(8, 7);
    bilinear.getMatrix(gotB, z);
    expectSameMatrix(b, gotB);
  }
}

TEST(TensorResampling, weightsOfAnotherSizeLeaveTheTensorAlone) {
  CTensor<float> t(4, 3, 2, 1.0f);
  CTensor<float> narrow(3, 3, 2, 1.0f);
  const std::string message =
      captureCerr([&] { EXPECT_THROW(t.downsample(2, 2, narrow), ETensorIncompatibleSize); });
  EXPECT_EQ(message, "Exception ETensorIncompatibleSize: x = 4:3, y = 3:3\n");
  EXPECT_EQ(t.xSize(), 4);
  EXPECT_EQ(t.ySize(), 3);

  // Too few weight planes would be read beyond their array.
  CTensor<float> onePlane(4, 3, 1, 1.0f);
  const std::string planes =
      captureCerr([&] { EXPECT_THROW(t.downsample(2, 2, onePlane), EFilterIncompatibleSize); });
  EXPECT_EQ(planes,
            "Exception EFilterIncompatibleSize: Initial container size: 24  Resulting container "
            "size: 12\n");
  EXPECT_EQ(t.xSize(), 4);
}

// Enlarging is beyond area averaging: the shrinking axes are averaged, then
// upsampleBilinear takes over (and leaves an axis of unchanged size as it is).
TEST(AreaDownsampling, enlargingHandsOverToBilinear) {
  const CMatrix<float> original = irregularMatrix(6, 4, 0.7f);

  CMatrix<float> wider = original, expected = original;
  wider.downsample(9, 2);
  expected.downsample(6, 2);
  expected.upsampleBilinear(9, 2);
  expectSameMatrix(expected, wider);

  CMatrix<float> larger = original, both = original;
  larger.downsample(12, 5);
  both.upsampleBilinear(12, 5);
  expectSameMatrix(both, larger);

  CTensor<float> tensor(6, 4, 2, 1.5f), expectedTensor(6, 4, 2, 1.5f);
  tensor.downsample(3, 8);
  expectedTensor.downsample(3, 4);
  expectedTensor.upsampleBilinear(3, 8);
  ASSERT_EQ(tensor.ySize(), 8);
  for (int i = 0; i < tensor.size(); ++i)
    EXPECT_TRUE(sameBits(expectedTensor.data()[i], tensor.data()[i])) << i;
}

TEST(Resampling, rejectsNonPositiveSizesWithoutChangingAnything) {
  struct Case {
    const char* name;
    int w, h;
    const char* message;
  };
  const Case cases[] = {
      {"zeroWidth", 0, 2, "Exception ETensorIncompatibleSize: x = 0:4, y = 2:3\n"},
      {"negativeHeight", 2, -1, "Exception ETensorIncompatibleSize: x = 2:4, y = -1:3\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMatrix<float> m(4, 3, 2.0f);
    EXPECT_EQ(captureCerr([&] { EXPECT_THROW(m.downsample(c.w, c.h), ETensorIncompatibleSize); }),
              c.message);
    CMatrix<float> weights(4, 3, 1.0f);
    EXPECT_EQ(captureCerr(
                  [&] { EXPECT_THROW(m.downsample(c.w, c.h, weights), ETensorIncompatibleSize); }),
              c.message);
    EXPECT_EQ(
        captureCerr([&] { EXPECT_THROW(m.upsampleBilinear(c.w, c.h), ETensorIncompatibleSize); }),
        c.message);
    CTensor<float> t(4, 3, 2, 2.0f);
    EXPECT_EQ(
        captureCerr([&] { EXPECT_THROW(t.upsampleBilinear(c.w, c.h), ETensorIncompatibleSize); }),
        c.message);
    EXPECT_EQ(m.xSize(), 4);
    EXPECT_EQ(m.ySize(), 3);
    EXPECT_EQ(t.xSize(), 4);
    EXPECT_EQ(t.ySize(), 3);
    EXPECT_TRUE(sameBits(2.0f, m(3, 2)));
  }
  // An empty matrix has nothing to interpolate from.
  CMatrix<float> empty;
  EXPECT_EQ(
      captureCerr([&] { EXPECT_THROW(empty.upsampleBilinear(2, 2), ETensorIncompatibleSize); }),
      "Exception ETensorIncompatibleSize: x = 2:0, y = 2:0\n");
}
