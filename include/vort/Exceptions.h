// The failure types of the containers, filters and readers.
//
// Each type prints its one-line message to standard error (flushed) when it is
// constructed and is then thrown by value. None carries data or has a base
// class: the printed line is the diagnostic. The program's entry point catches
// them and ends the run with status 1.
#ifndef VORT_EXCEPTIONS_H
#define VORT_EXCEPTIONS_H

#include <iostream>
#include <string>

// Source and result of a filter differ in size.
struct EFilterIncompatibleSize {
  EFilterIncompatibleSize(int initialSize, int resultSize) {
    std::cerr << "Exception EFilterIncompatibleSize: Initial container size: " << initialSize
              << "  Resulting container size: " << resultSize << std::endl;
  }
};

// A file that is not in the expected format. The one-argument form prints the
// classic message; the three-argument form adds the file and what is wrong, on
// the same line, for the malformed inputs that the classic form cannot tell apart.
struct EInvalidFileFormat {
  explicit EInvalidFileFormat(const char* format) {
    std::cerr << "Exception EInvalidFileFormat: File is not in " << format << " format"
              << std::endl;
  }
  EInvalidFileFormat(const char* format, const std::string& path, const std::string& reason) {
    std::cerr << "Exception EInvalidFileFormat: File is not in " << format << " format ("
              << path << ": " << reason << ")" << std::endl;
  }
};

// A derivative mask size that has no mask.
struct EFilterNotAvailable {
  explicit EFilterNotAvailable(int maskSize) {
    std::cerr << "Exception EFilterNotAvailable: Mask size: " << maskSize << std::endl;
  }
};

// getMatrix with a matrix that does not have the tensor's width and height.
struct ETensorIncompatibleSize {
  ETensorIncompatibleSize(int matrixX, int tensorX, int matrixY, int tensorY) {
    std::cerr << "Exception ETensorIncompatibleSize: x = " << matrixX << ":" << tensorX
              << ", y = " << matrixY << ":" << tensorY << std::endl;
  }
};

// Matrix sum or product of sizes that do not fit.
struct EIncompatibleMatrices {
  EIncompatibleMatrices(int x1, int y1, int x2, int y2) {
    std::cerr << "Exception EIncompatibleMatrices: M1 = " << x1 << "x" << y1 << "  M2 = " << x2
              << "x" << y2 << std::endl;
  }
};

// A matrix operation that needs a square matrix. (The message's spelling is
// the established one; scripts match on it.)
struct ENonquadraticMatrix {
  ENonquadraticMatrix(int x, int y) {
    std::cerr << "Exception ENonquadarticMatrix: M = " << x << "x" << y << std::endl;
  }
};

// A container size whose element count does not fit the 32-bit index, a
// negative size, or frames whose working tensors would not fit it. Raised
// before anything is allocated.
struct ESizeTooLarge {
  explicit ESizeTooLarge(const std::string& what) {
    std::cerr << "Exception ESizeTooLarge: " << what << std::endl;
  }
};

// A parameter outside its domain (a weight that is not a positive finite
// number, a flow with fewer than two planes).
struct EInvalidArgument {
  explicit EInvalidArgument(const std::string& what) {
    std::cerr << "Exception EInvalidArgument: " << what << std::endl;
  }
};

// A file that could not be opened or read. The reader or writer has already
// printed its own message, so this type prints nothing; it only ends the work.
struct EFileAccess {};

#endif  // VORT_EXCEPTIONS_H
