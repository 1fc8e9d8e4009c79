// Filter masks, mask convolution along x, y and z with reflected borders,
// recursive smoothing and box filters.
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "testing.h"
#include "vort/CFilter.h"
#include "vort/NFilter.h"

namespace {

// Values with no pattern the filters could hide behind.
CTensor<float> irregularTensor(int xSize, int ySize, int zSize) {
  CTensor<float> t(xSize, ySize, zSize);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = static_cast<float>((i * 7919) % 1009) * 0.173f - 40.0f;
  return t;
}

// Oracle: one sample of the convolution, acc = m(k) s(i) + acc for k upward,
// index reflected at the ends (repeatedly, for lines shorter than the mask).
float convolveAt(const std::vector<float>& line, const CFilter<float>& mask, int p) {
  const int n = static_cast<int>(line.size());
  float acc = 0;
  for (int k = 0; k < mask.size(); ++k) {
    int i = p + k - mask.delta();
    while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
    acc = mask(k) * line[i] + acc;
  }
  return acc;
}

enum Axis { kX, kY, kZ };

// The line along `axis` through (x, y, z); `axis` coordinate ignored.
std::vector<float> lineOf(const CTensor<float>& t, Axis axis, int x, int y, int z) {
  std::vector<float> line;
  const int n = axis == kX ? t.xSize() : axis == kY ? t.ySize() : t.zSize();
  for (int i = 0; i < n; ++i)
    line.push_back(axis == kX ? t(i, y, z) : axis == kY ? t(x, i, z) : t(x, y, i));
  return line;
}

// Every element of `result` must equal the oracle on its own line of `source`.
void expectConvolution(const CTensor<float>& source,
                       const CTensor<float>& result,
                       const CFilter<float>& mask,
                       Axis axis) {
  for (int z = 0; z < source.zSize(); ++z)
    for (int y = 0; y < source.ySize(); ++y)
      for (int x = 0; x < source.xSize(); ++x) {
        const std::vector<float> line = lineOf(source, axis, x, y, z);
        const int p = axis == kX ? x : axis == kY ? y : z;
        ASSERT_TRUE(sameBits(convolveAt(line, mask, p), result(x, y, z)))
            << "axis " << axis << " x=" << x << " y=" << y << " z=" << z;
      }
}

void filterInto(const CTensor<float>& source,
                CTensor<float>& result,
                const CFilter<float>& mask,
                Axis axis) {
  if (axis == kX) NFilter::filter(source, result, mask, 1, 1);
  if (axis == kY) NFilter::filter(source, result, 1, mask, 1);
  if (axis == kZ) NFilter::filter(source, result, 1, 1, mask);
}

CTensor<float> filterAlong(const CTensor<float>& source, const CFilter<float>& mask, Axis axis) {
  CTensor<float> result(source.xSize(), source.ySize(), source.zSize());
  filterInto(source, result, mask, axis);
  return result;
}

// The tensor with the values laid along `axis` (the other sizes 1).
CTensor<float> lineTensor(const std::vector<float>& values, Axis axis) {
  const int n = static_cast<int>(values.size());
  CTensor<float> t(axis == kX ? n : 1, axis == kY ? n : 1, axis == kZ ? n : 1);
  for (int i = 0; i < n; ++i) t.data()[i] = values[i];
  return t;
}

std::string sixDigits(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// ---- masks ----

TEST(Masks, gaussianTapsOfTheWorkedExample) {
  CSmooth<float> mask(0.8f, 1.0f);
  ASSERT_EQ(mask.size(), 3);
  EXPECT_EQ(mask.delta(), 1);
  EXPECT_EQ(sixDigits(mask(0)), "0.238994");
  EXPECT_EQ(sixDigits(mask(1)), "0.522011");
  EXPECT_EQ(sixDigits(mask(2)), "0.238994");
  // Float taps of the double Gaussian, scaled by the float reciprocal of their float sum.
  EXPECT_TRUE(sameBits(0x1.e975d4p-3f, mask(0)));
  EXPECT_TRUE(sameBits(0x1.0b4516p-1f, mask(1)));
  EXPECT_TRUE(sameBits(0x1.e975d4p-3f, mask(2)));
}

TEST(Masks, gaussianRadiusAndDegenerateCases) {
  // The radius comes from the float product: 0.1f * 30 rounds to 3 in float
  // (3.00000004 in double, whose ceiling would be 4).
  EXPECT_EQ(CSmooth<float>(0.1f, 30.0f).size(), 7);
  CSmooth<float> wide(1.5f, 3.0f);
  EXPECT_EQ(wide.size(), 11);
  EXPECT_EQ(wide.delta(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sameBits(wide(i), wide(10 - i))) << i;

  // Precision 0: one tap g / g, 1 up to one rounding.
  CSmooth<float> single(2.0f, 0.0f);
  ASSERT_EQ(single.size(), 1);
  EXPECT_NEAR(single(0), 1.0f, 1.2e-7f);
  // A sigma that is not positive has no Gaussian; the mask is the identity
  // tap rather than 0/0 taps.
  for (float sigma : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    CSmooth<float> identity(sigma, 3.0f);
    ASSERT_EQ(identity.size(), 1) << sigma;
    EXPECT_EQ(identity.delta(), 0);
    EXPECT_TRUE(sameBits(1.0f, identity(0))) << sigma;
  }
}

// A reach beyond what an int counts (an infinite sigma) has no mask.
TEST(Masks, gaussianTooWideToCountIsRefused) {
  for (float sigma : {std::numeric_limits<float>::infinity(), 1e9f}) {
    SCOPED_TRACE(sigma);
    const std::string err =
        captureCerr([&] { EXPECT_THROW(CSmooth<float>(sigma, 3.0f), ESizeTooLarge); });
    EXPECT_EQ(err.rfind("Exception ESizeTooLarge: CSmooth reach ", 0), 0u) << err;
  }
}

TEST(Masks, derivativeTapsFollowTheTable) {
  // clang-format off
  struct Fraction { double num, den; };
  const std::vector<std::vector<Fraction>> kTaps = {
      {{-1, 1}, {1, 1}},
      {{-1, 2}, {0, 1}, {1, 2}},
      {{1, 24}, {-9, 8}, {9, 8}, {-1, 24}},
      {{1, 12}, {-2, 3}, {0, 1}, {2, 3}, {-1, 12}},
      {{-3, 640}, {25, 384}, {-75, 64}, {75, 64}, {-25, 384}, {3, 640}},
      {{-1, 60}, {3, 20}, {-3, 4}, {0, 1}, {3, 4}, {-3, 20}, {1, 60}},
      {{5, 7168}, {-49, 5120}, {245, 3072}, {-1225, 1024}, {1225, 1024}, {-245, 3072},
       {49, 5120}, {-5, 7168}},
      {{1, 280}, {-4, 105}, {1, 5}, {-4, 5}, {0, 1}, {4, 5}, {-1, 5}, {4, 105}, {-1, 280}},
      {{-35, 294912}, {405, 229376}, {-567, 40960}, {735, 8192}, {-19845, 16384},
       {19845, 16384}, {-735, 8192}, {567, 40960}, {-405, 229376}, {35, 294912}}};
  const int kDelta[] = {0, 1, 1, 2, 2, 3, 3, 4, 4};
  // clang-format on
  for (int size = 2; size <= 10; ++size) {
    SCOPED_TRACE(size);
    CDerivative<float> mask(size);
    ASSERT_EQ(mask.size(), size);
    EXPECT_EQ(mask.delta(), kDelta[size - 2]);
    for (int k = 0; k < size; ++k) {
      const Fraction& f = kTaps[size - 2][k];
      EXPECT_TRUE(sameBits(static_cast<float>(f.num / f.den), mask(k))) << "tap " << k;
    }
  }
}

TEST(Masks, derivativeWithoutMaskReportsTheSize) {
  for (int size : {1, 11, 0}) {
    SCOPED_TRACE(size);
    const std::string message =
        captureCerr([&] { EXPECT_THROW(CDerivative<float> mask(size), EFilterNotAvailable); });
    EXPECT_EQ(message, "Exception EFilterNotAvailable: Mask size: " + std::to_string(size) + "\n");
  }
}

// ---- convolution ----

// The worked examples, laid along each axis in turn.
TEST(Convolution, derivativesOfOneTwoFour) {
  const std::vector<float> line = {1, 2, 4};
  for (Axis axis : {kX, kY, kZ}) {
    SCOPED_TRACE(axis);
    const CTensor<float> source = lineTensor(line, axis);
    const CTensor<float> central = filterAlong(source, CDerivative<float>(3), axis);
    EXPECT_TRUE(sameBits(0.5f, central.data()[0]));
    EXPECT_TRUE(sameBits(1.5f, central.data()[1]));
    EXPECT_TRUE(sameBits(1.0f, central.data()[2]));
    const CTensor<float> forward = filterAlong(source, CDerivative<float>(2), axis);
    EXPECT_TRUE(sameBits(1.0f, forward.data()[0]));
    EXPECT_TRUE(sameBits(2.0f, forward.data()[1]));
    EXPECT_TRUE(sameBits(0.0f, forward.data()[2]));
  }
  CMatrix<float> row(3, 1), column(1, 3), rowResult(3, 1), columnResult(1, 3);
  for (int i = 0; i < 3; ++i) row.data()[i] = column.data()[i] = line[i];
  NFilter::filter(row, rowResult, CDerivative<float>(3), 1);
  NFilter::filter(column, columnResult, 1, CDerivative<float>(3));
  for (int i = 0; i < 3; ++i) {
    const float expected[] = {0.5f, 1.5f, 1.0f};
    EXPECT_TRUE(sameBits(expected[i], rowResult.data()[i])) << i;
    EXPECT_TRUE(sameBits(expected[i], columnResult.data()[i])) << i;
  }
}

// Every sample, at the borders and inside, is the one ordered float sum over
// its own line: the zones, the row-at-a-time y and z passes and the axis
// bookkeeping must all reproduce it bit for bit.
TEST(Convolution, everySampleIsTheOrderedSumOverItsOwnLine) {
  const CTensor<float> source = irregularTensor(13, 11, 12);
  const CSmooth<float> gauss(1.3f, 3.0f);  // 11 taps
  const CDerivative<float> d5(5), d4(4), d2(2);
  for (const CFilter<float>* mask :
       {static_cast<const CFilter<float>*>(&gauss), static_cast<const CFilter<float>*>(&d5),
        static_cast<const CFilter<float>*>(&d4), static_cast<const CFilter<float>*>(&d2)}) {
    SCOPED_TRACE(mask->size());
    for (Axis axis : {kX, kY, kZ})
      expectConvolution(source, filterAlong(source, *mask, axis), *mask, axis);
  }
  // The matrix forms agree with the tensor forms on a single plane.
  CMatrix<float> plane(13, 11), planeX(13, 11), planeY(13, 11);
  source.getMatrix(plane, 0);
  NFilter::filter(plane, planeX, d5, 1);
  NFilter::filter(plane, planeY, 1, d5);
  CTensor<float> first(13, 11, 1);
  for (int i = 0; i < plane.size(); ++i) first.data()[i] = plane.data()[i];
  const CTensor<float> tensorX = filterAlong(first, d5, kX), tensorY = filterAlong(first, d5, kY);
  for (int i = 0; i < plane.size(); ++i) {
    EXPECT_TRUE(sameBits(tensorX.data()[i], planeX.data()[i])) << i;
    EXPECT_TRUE(sameBits(tensorY.data()[i], planeY.data()[i])) << i;
  }
}

// Lines shorter than the mask's reach reflect again until the index is inside.
TEST(Convolution, shortLinesReflectRepeatedly) {
  const CSmooth<float> wide(2.0f, 3.0f);  // 13 taps
  const CDerivative<float> d5(5);
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    const CTensor<float> source = irregularTensor(n, n, n);
    for (Axis axis : {kX, kY, kZ}) {
      expectConvolution(source, filterAlong(source, wide, axis), wide, axis);
      expectConvolution(source, filterAlong(source, d5, axis), d5, axis);
    }
  }
  // A single sample under a normalised Gaussian stays itself up to rounding.
  CTensor<float> one(1, 1, 1, 42.0f);
  EXPECT_NEAR(filterAlong(one, wide, kX)(0, 0, 0), 42.0f, 1e-4f);
}

TEST(Convolution, gaussianKeepsAConstantLine) {
  const CTensor<float> constant(9, 7, 5, 3.7f);
  for (Axis axis : {kX, kY, kZ}) {
    const CTensor<float> result = filterAlong(constant, CSmooth<float>(1.0f, 3.0f), axis);
    // 7 taps summing to 1 within a few ulps, 7 float additions: < 1e-5 relative.
    for (int i = 0; i < result.size(); ++i) ASSERT_NEAR(result.data()[i], 3.7f, 4e-5f) << i;
  }
}

TEST(Convolution, inPlaceFormsMatchTheTwoContainerForms) {
  const CTensor<float> source = irregularTensor(6, 5, 4);
  const CDerivative<float> mask(5);
  CTensor<float> x = source, y = source, z = source;
  NFilter::filter(x, mask, 1, 1);
  NFilter::filter(y, 1, mask, 1);
  NFilter::filter(z, 1, 1, mask);
  const CTensor<float> ex = filterAlong(source, mask, kX), ey = filterAlong(source, mask, kY),
                       ez = filterAlong(source, mask, kZ);
  for (int i = 0; i < source.size(); ++i) {
    EXPECT_TRUE(sameBits(ex.data()[i], x.data()[i])) << i;
    EXPECT_TRUE(sameBits(ey.data()[i], y.data()[i])) << i;
    EXPECT_TRUE(sameBits(ez.data()[i], z.data()[i])) << i;
  }
}

TEST(Convolution, sizeMismatchReportsBothCountsAndLeavesTheResult) {
  const CTensor<float> source(10, 10, 3, 1.0f);
  const CDerivative<float> mask(3);
  const std::string kMessage =
      "Exception EFilterIncompatibleSize: Initial container size: 300  Resulting container size: "
      "100\n";
  for (Axis axis : {kX, kY, kZ}) {
    SCOPED_TRACE(axis);
    CTensor<float> result(10, 10, 1, 7.0f);
    EXPECT_EQ(captureCerr([&] {
                EXPECT_THROW(filterInto(source, result, mask, axis), EFilterIncompatibleSize);
              }),
              kMessage);
    for (int i = 0; i < result.size(); ++i) ASSERT_TRUE(sameBits(7.0f, result.data()[i]));
  }
  // Same element count, other shape: still a mismatch.
  const CMatrix<float> wide(6, 4, 1.0f);
  CMatrix<float> tall(4, 6, 7.0f);
  EXPECT_EQ(captureCerr([&] {
              EXPECT_THROW(NFilter::filter(wide, tall, mask, 1), EFilterIncompatibleSize);
              EXPECT_THROW(NFilter::filter(wide, tall, 1, mask), EFilterIncompatibleSize);
            }),
            "Exception EFilterIncompatibleSize: Initial container size: 24  Resulting container "
            "size: 24\n"
            "Exception EFilterIncompatibleSize: Initial container size: 24  Resulting container "
            "size: 24\n");
  EXPECT_TRUE(sameBits(7.0f, tall(3, 5)));
}

// ---- recursive smoothing ----

TEST(RecursiveSmoothing, constantLineSigmaPointSix) {
  CMatrix<float> line(20, 1, 100.0f);
  NFilter::recursiveSmoothX(line, 0.6f);
  // The stated values have one decimal: +-0.05.
  const float start[] = {71.6f, 94.8f, 99.3f, 99.9f};
  const float end[] = {100.1f, 100.7f, 105.2f, 128.4f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(line(i, 0), start[i], 0.05f) << i;
    EXPECT_NEAR(line(16 + i, 0), end[i], 0.05f) << 16 + i;
  }
  for (int i = 8; i < 12; ++i) EXPECT_NEAR(line(i, 0), 100.0f, 0.05f) << i;
}

TEST(RecursiveSmoothing, constantLineSigmaFourRisesSteadily) {
  CMatrix<float> line(20, 1, 100.0f);
  NFilter::recursiveSmoothX(line, 4.0f);
  EXPECT_NEAR(line(0, 0), 95.6f, 0.05f);
  EXPECT_NEAR(line(19, 0), 104.4f, 0.05f);
  for (int i = 1; i < 20; ++i) EXPECT_GT(line(i, 0), line(i - 1, 0)) << i;
}

TEST(RecursiveSmoothing, impulseResponseIsTheKernel) {
  CMatrix<float> line(41, 1, 0.0f);
  line(20, 0) = 1.0f;
  NFilter::recursiveSmoothX(line, 0.6f);
  // The stated values, to their last digit.
  EXPECT_NEAR(line(20, 0), 0.569f, 0.0005f);
  EXPECT_NEAR(line(21, 0), 0.182f, 0.0005f);
  EXPECT_NEAR(line(22, 0), 0.0295f, 0.00005f);
  // The closed form k (a|n| + 1) e^(-a|n|) in double; float rounding of the
  // coefficients and of a dozen operations stays below 1e-6.
  const double a = 2.5 / (0.6 * std::sqrt(static_cast<double>(NMath::Pi)));
  const double e = std::exp(-a);
  const double k = (1 - e) * (1 - e) / (1 + 2 * a * e - e * e);
  for (int n = 0; n <= 4; ++n) {
    const double expected = k * (a * n + 1) * std::exp(-a * n);
    EXPECT_NEAR(line(20 + n, 0), expected, 1e-6) << n;
    EXPECT_NEAR(line(20 - n, 0), expected, 1e-6) << -n;
  }
}

TEST(RecursiveSmoothing, twoSamplesUseTheStartFormulasAlone) {
  CMatrix<float> line(2, 1);
  line(0, 0) = 100.0f;
  line(1, 0) = 50.0f;
  NFilter::recursiveSmoothX(line, 0.6f);
  EXPECT_NEAR(line(0, 0), 63.4f, 0.05f);
  EXPECT_NEAR(line(1, 0), 69.8f, 0.05f);
}

// Bits of the recursion, checked against a step-by-step float emulation. Each
// line separates the roundings: its first two samples make y[1] differ when
// computed all in float or all in double, and at sigma 1.7 k computed in float
// differs, at 4 cMinus does.
TEST(RecursiveSmoothing, pinsTheRoundings) {
  // clang-format off
  struct Case { float sigma; float line[7]; float expected[7]; };
  const Case kCases[] = {
      {0.6f, {10, 14, 30, 80, 7, 90, 12},
       {0x1.1810b2p+3f, 0x1.17b05p+4f, 0x1.17cd54p+5f, 0x1.bb1d3p+5f, 0x1.225f22p+5f,
        0x1.d13a2ep+5f, 0x1.db600cp+4f}},
      {1.7f, {3, 12, 30, 80, 7, 90, 12},
       {0x1.ad4a94p+3f, 0x1.4a20e2p+4f, 0x1.d1495p+4f, 0x1.1c0272p+5f, 0x1.270548p+5f,
        0x1.20a5cp+5f, 0x1.e20b14p+4f}},
      {4.0f, {5, 102, 30, 80, 7, 90, 12},
       {0x1.84f4fcp+4f, 0x1.b0df3cp+4f, 0x1.cdf9eap+4f, 0x1.dad3bep+4f, 0x1.d74674p+4f,
        0x1.c69fbcp+4f, 0x1.a9b9f8p+4f}}};
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sigma);
    CMatrix<float> row(7, 1), column(1, 7);
    for (int i = 0; i < 7; ++i) row.data()[i] = column.data()[i] = c.line[i];
    NFilter::recursiveSmoothX(row, c.sigma);
    NFilter::recursiveSmoothY(column, c.sigma);
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(sameBits(c.expected[i], row.data()[i])) << "x " << i;
      EXPECT_TRUE(sameBits(c.expected[i], column.data()[i])) << "y " << i;
    }
  }
}

// The y forms work a whole row of columns at a time; each column must still
// come out exactly as the same line smoothed along x. Tensor planes are
// independent and the matrix forms equal the tensor forms on one plane.
TEST(RecursiveSmoothing, axesPlanesAndContainersAgree) {
  const int w = 70, h = 7;  // wider than one strip of columns, and not a multiple of it
  const CTensor<float> source = irregularTensor(w, h, 3);
  CTensor<float> alongX = source, alongY = source;
  NFilter::recursiveSmoothX(alongX, 1.3f);
  NFilter::recursiveSmoothY(alongY, 1.3f);
  for (int z = 0; z < 3; ++z) {
    CMatrix<float> plane(w, h), planeX(w, h), planeY(w, h);
    source.getMatrix(plane, z);
    planeX = plane;
    planeY = plane;
    NFilter::recursiveSmoothX(planeX, 1.3f);
    NFilter::recursiveSmoothY(planeY, 1.3f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        EXPECT_TRUE(sameBits(planeX(x, y), alongX(x, y, z))) << x << "," << y << "," << z;
        EXPECT_TRUE(sameBits(planeY(x, y), alongY(x, y, z))) << x << "," << y << "," << z;
      }
    // Column x of the y pass = row x of the x pass on the transposed plane.
    CMatrix<float> transposed(h, w);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) transposed(y, x) = plane(x, y);
    NFilter::recursiveSmoothX(transposed, 1.3f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        EXPECT_TRUE(sameBits(transposed(y, x), planeY(x, y))) << x << "," << y << "," << z;
  }
}

// Outside the preconditions the data are left as they are: one-sample lines,
// sigma not positive, and sigmas so extreme that the coefficients overflow
// (a = inf) or degenerate (e rounds to 1, k = 0/0).
TEST(RecursiveSmoothing, leavesDataAloneOutsideItsDomain) {
  const CTensor<float> source = irregularTensor(5, 4, 2);
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (float sigma : {0.0f, -2.0f, kNaN, 1e-40f, 1e30f}) {
    SCOPED_TRACE(sigma);
    CTensor<float> x = source, y = source;
    NFilter::recursiveSmoothX(x, sigma);
    NFilter::recursiveSmoothY(y, sigma);
    for (int i = 0; i < source.size(); ++i) {
      ASSERT_TRUE(sameBits(source.data()[i], x.data()[i])) << i;
      ASSERT_TRUE(sameBits(source.data()[i], y.data()[i])) << i;
    }
  }
  CMatrix<float> column(1, 4, 3.0f), row(4, 1, 3.0f);
  column(0, 2) = 8.0f;
  row(2, 0) = 8.0f;
  NFilter::recursiveSmoothX(column, 0.6f);  // rows of one sample
  NFilter::recursiveSmoothY(row, 0.6f);     // columns of one sample
  EXPECT_TRUE(sameBits(8.0f, column(0, 2)));
  EXPECT_TRUE(sameBits(8.0f, row(2, 0)));
  EXPECT_TRUE(sameBits(3.0f, row(0, 0)));
  // A very wide but finite sigma stays finite.
  CMatrix<float> wide(6, 1, 5.0f);
  NFilter::recursiveSmoothX(wide, 1e6f);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(wide(i, 0))) << i;
}

// ---- box filters ----

namespace {

CTensor<float> boxAlong(const CTensor<float>& source, int windowSize, Axis axis) {
  CTensor<float> result(source.xSize(), source.ySize(), source.zSize());
  if (axis == kX) NFilter::boxFilterX(source, result, windowSize);
  if (axis == kY) NFilter::boxFilterY(source, result, windowSize);
  return result;
}

void expectSameTensor(const CTensor<float>& expected, const CTensor<float>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (int i = 0; i < expected.size(); ++i)
    ASSERT_TRUE(sameBits(expected.data()[i], actual.data()[i])) << i;
}

}  // namespace

TEST(BoxFilter, evenWindowsGrowByOneAndTinyWindowsCopy) {
  const CTensor<float> source = irregularTensor(11, 9, 2);
  for (Axis axis : {kX, kY}) {
    SCOPED_TRACE(axis);
    expectSameTensor(boxAlong(source, 7, axis), boxAlong(source, 6, axis));
    // Window 0 and 1 (and, by choice, a negative size) copy the source.
    for (int window : {0, 1, -1, -4}) expectSameTensor(source, boxAlong(source, window, axis));
    // Any window at least twice the line takes the whole line everywhere.
    const CTensor<float> whole = boxAlong(source, 2 * 11 + 1, axis);
    expectSameTensor(whole, boxAlong(source, std::numeric_limits<int>::max(), axis));
    expectSameTensor(whole, boxAlong(source, std::numeric_limits<int>::max() - 1, axis));
  }
}

TEST(BoxFilter, windowWiderThanTheLineTakesTheWholeLine) {
  const std::vector<float> line = {0.3f, 1.9f, 7.1f};
  for (Axis axis : {kX, kY}) {
    SCOPED_TRACE(axis);
    const CTensor<float> result = boxAlong(lineTensor(line, axis), 7, axis);
    const float mean = static_cast<float>(1.0 / 3.0) * ((0.3f + 1.9f) + 7.1f);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sameBits(mean, result.data()[i])) << i;
  }
}

TEST(BoxFilter, windowIsCutOffAtTheEnds) {
  std::vector<float> line;
  for (int i = 1; i <= 12; ++i) line.push_back(static_cast<float>(i * i));
  for (Axis axis : {kX, kY}) {
    SCOPED_TRACE(axis);
    const CTensor<float> result = boxAlong(lineTensor(line, axis), 7, axis);
    // Positions 0..3: the first 4, 5, 6, 7 samples (integer sums are exact).
    float sum = 0;
    for (int c = 1; c <= 7; ++c) {
      sum += line[c - 1];
      if (c < 4) continue;
      EXPECT_TRUE(sameBits(static_cast<float>(1.0 / c) * sum, result.data()[c - 4])) << c;
    }
    // Everywhere: the mean of x[max(l-3,0) .. min(l+3,11)]; the running sum
    // of integers below 2^24 is exact, so only the reciprocal rounds.
    for (int l = 0; l < 12; ++l) {
      const int lo = l - 3 < 0 ? 0 : l - 3, hi = l + 3 > 11 ? 11 : l + 3;
      float s = 0;
      for (int i = lo; i <= hi; ++i) s += line[i];
      EXPECT_TRUE(sameBits(static_cast<float>(1.0 / (hi - lo + 1)) * s, result.data()[l])) << l;
    }
  }
}

// The running sums of the y form (one per column, advanced a row at a time)
// reproduce the x form on the transposed data bit for bit, every plane alike.
TEST(BoxFilter, yFormMatchesTheXFormTransposed) {
  const int w = 8, h = 13;
  const CTensor<float> source = irregularTensor(w, h, 2);
  CTensor<float> transposed(h, w, 2);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) transposed(y, x, z) = source(x, y, z);
  for (int window : {3, 5, 9, 31}) {
    SCOPED_TRACE(window);
    const CTensor<float> alongY = boxAlong(source, window, kY);
    const CTensor<float> alongX = boxAlong(transposed, window, kX);
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_TRUE(sameBits(alongX(y, x, z), alongY(x, y, z))) << x << "," << y << "," << z;
  }
}

TEST(BoxFilter, sizeMismatchIsReportedAndTheSameContainerIsSafe) {
  const CTensor<float> source(10, 10, 3, 1.0f);
  CTensor<float> result(10, 10, 1, 7.0f);
  EXPECT_EQ(captureCerr([&] {
              EXPECT_THROW(NFilter::boxFilterX(source, result, 7), EFilterIncompatibleSize);
              EXPECT_THROW(NFilter::boxFilterY(source, result, 7), EFilterIncompatibleSize);
            }),
            "Exception EFilterIncompatibleSize: Initial container size: 300  Resulting container "
            "size: 100\n"
            "Exception EFilterIncompatibleSize: Initial container size: 300  Resulting container "
            "size: 100\n");
  EXPECT_TRUE(sameBits(7.0f, result(9, 9, 0)));

  const CTensor<float> original = irregularTensor(9, 8, 2);
  for (Axis axis : {kX, kY}) {
    CTensor<float> inPlace = original;
    if (axis == kX) NFilter::boxFilterX(inPlace, inPlace, 5);
    if (axis == kY) NFilter::boxFilterY(inPlace, inPlace, 5);
    expectSameTensor(boxAlong(original, 5, axis), inPlace);
  }
}
