// The reach setting: "auto" and the words of the doors (vort/Reach.h).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vort/Reach.h"

int autoReach(int width, int height) {
  const long long side = std::max(width, height);
  if (side <= 640) return 80;
  // Rounds the longer side up to whole 480s, 64 for each: 641 gives 128, 1920 gives 256. The
  // 64-bit side keeps the arithmetic from overflowing before the clamp.
  return static_cast<int>(std::min<long long>(64 * ((side + 479) / 480), INT_MAX));
}

int resolveReach(int reach, int width, int height) {
  return reach == kReachAuto ? autoReach(width, height) : reach;
}

bool parseReach(const std::string& text, int& reach, bool& tooSmall) {
  tooSmall = false;
  if (text == "auto") {
    reach = kReachAuto;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test, as its end pointer matches too.
  if (text.empty() || end != text.c_str() + text.size()) return false;
  if (value < 1) {
    tooSmall = true;
    return false;
  }
  // Too large a number saturates; negative overflow already left as tooSmall.
  reach = errno == ERANGE || value > INT_MAX ? INT_MAX : static_cast<int>(value);
  return true;
}

std::string reachText(int reach) { return reach == kReachAuto ? "auto" : std::to_string(reach); }
