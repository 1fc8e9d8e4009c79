// The progress line of a run of pairs on standard error: "vort: pair i of N,
// m:ss elapsed, about m:ss left", rewritten in place, and "pair i of N, m:ss
// elapsed, done" at the end. Shown only when asked (a terminal, no --quiet).
//
// N is the pairs the run will hand on. It is known at the start for frame
// files and for a video whose container or --count gives the range (a
// bound: a video may end before its count); otherwise the line says "pair i"
// until the source reaches its end, which the runner reads one frame ahead
// of the pairs, so the total is there before the last pair is handed on.
#ifndef VORT_COMMAND_PROGRESSLINE_H
#define VORT_COMMAND_PROGRESSLINE_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace NCommand {

class CProgress {
 public:
  // `pairs` 0: not known yet.
  CProgress(std::size_t pairs, bool shown)
      : mPairs(pairs), mShown(shown), mStart(std::chrono::steady_clock::now()) {}

  // The source's end is reached: `pairs` is the run's number of pairs.
  void total(std::size_t pairs) { mPairs = pairs; }

  // `done` pairs are handed on; the line names the pair under way, or the
  // last one, with "done", once `done` reaches the total.
  void update(std::size_t done) {
    if (!mShown) return;
    const double elapsed = secondsSinceStart();
    std::string line =
        "vort: pair " + std::to_string(mPairs > 0 && done >= mPairs ? mPairs : done + 1);
    if (mPairs > 0) line += " of " + std::to_string(mPairs);
    line += ", " + clock(elapsed) + " elapsed";
    if (mPairs > 0 && done > 0 && done < mPairs)
      line += ", about " +
              clock(elapsed / static_cast<double>(done) * static_cast<double>(mPairs - done)) +
              " left";
    const bool last = mPairs > 0 && done >= mPairs;
    if (last) line += ", done";
    std::fprintf(stderr, "\r%-70s%s", line.c_str(), last ? "\n" : "");
    std::fflush(stderr);
    if (last) mShown = false;
  }

  // After the run: the last line, when the count of pairs came out other
  // than the line last said (a video that ended before its count).
  void finish(std::size_t done) {
    if (!mShown || done == 0) return;
    mPairs = done;
    update(done);
  }

  // Ends the line before a message, so the message stands on its own line.
  void interrupt() {
    if (mShown) std::fprintf(stderr, "\n");
    mShown = false;
  }

 private:
  double secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
  }
  static std::string clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
  }

  std::size_t mPairs;
  bool mShown;
  std::chrono::steady_clock::time_point mStart;
};

}  // namespace NCommand

#endif  // VORT_COMMAND_PROGRESSLINE_H
