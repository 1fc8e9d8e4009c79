// Layout, copy and assignment semantics of the containers, and getMatrix.
#include "testing.h"
#include "vort/CMatrix.h"
#include "vort/CTensor.h"
#include "vort/CVector.h"

TEST(Containers, tensorLayoutIsPlaneThenRowThenColumn) {
  CTensor<float> t(4, 3, 2, 0.0f);
  EXPECT_EQ(&t(1, 2, 1) - t.data(), 21);
  EXPECT_EQ(&t(0, 0, 1) - t.data(), 12);
  EXPECT_EQ(t.size(), 24);
}
