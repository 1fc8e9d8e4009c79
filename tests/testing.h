// Helpers shared by the tests.
#ifndef VORT_TESTS_TESTING_H
#define VORT_TESTS_TESTING_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "vort/CTensor.h"

// Equal bits, or two NaNs; prints both values as hex floats on failure.
inline ::testing::AssertionResult sameBits(float expected, float actual) {
  std::uint32_t a, b;
  std::memcpy(&a, &expected, 4);
  std::memcpy(&b, &actual, 4);
  if (a == b || (std::isnan(expected) && std::isnan(actual)))
    return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << std::hexfloat << "expected " << expected << " (" << std::defaultfloat << expected
      << "), got " << std::hexfloat << actual << " (" << std::defaultfloat << actual << ")";
  return ::testing::AssertionFailure() << out.str();
}

// Runs `body` and returns what it wrote to std::cerr.
inline std::string captureCerr(const std::function<void()>& body) {
  std::ostringstream captured;
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  try {
    body();
  } catch (...) {
    std::cerr.rdbuf(old);
    throw;
  }
  std::cerr.rdbuf(old);
  return captured.str();
}

// Runs `body` and returns what it wrote to std::cout.
inline std::string captureCout(const std::function<void()>& body) {
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  try {
    body();
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  return captured.str();
}

// A flow field of constant (u, v).
inline CTensor<float> constantFlow(int xSize, int ySize, float u, float v) {
  CTensor<float> flow(xSize, ySize, 2);
  for (int y = 0; y < ySize; ++y)
    for (int x = 0; x < xSize; ++x) {
      flow(x, y, 0) = u;
      flow(x, y, 1) = v;
    }
  return flow;
}

#endif  // VORT_TESTS_TESTING_H
