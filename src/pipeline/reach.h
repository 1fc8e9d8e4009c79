// Matches beyond the +-80 window: the reach R > 80.
//
// A search over all (2R + 1)^2 candidates would cost (R / 80)^2 times the
// matching. Instead, with k = ceil(R / 80):
//   coarse: both frames, their HOG tensors and descriptor sums averaged over
//           k x k blocks, and the grid matching of those reduced frames with a
//           window of +-ceil(R / k) reduced pixels (same pre-tests, same
//           cross-check, every reduced grid point tried);
//   fine:   the full-resolution search of each grid point p visits the union
//           of today's +-80 window and, for each accepted coarse match
//           d among the 3 x 3 coarse grid points around p, the tile of
//           +-2k pixels around p + k d (within +-R of p). Candidates of the
//           union are visited once each, row by row, left to right in a row:
//           with no tile this is the order of the +-80 window.
//   backward from the forward best q: the union of +-80 around q, the tile
//           around p and the tiles around q - k d, so the cross-check asks
//           whether p beats every first-frame point the coarse motions near
//           p lead back to as well as the +-80 window.
// Best, second best, the weight and the consistency test are today's.
// Far candidates are checked against repeated structure (reach.cpp): a coarse
// match beyond +-80 must beat the near window's best clearly, every coarse
// match must agree with its coarse neighbours, and a fine match beyond +-80
// with its grid neighbours. Last, where the fine search accepted no match
// near an accepted coarse one, the coarse match, placed at its best
// full-resolution candidate, joins the matches (reach.cpp, addCoarseMatches).
#ifndef VORT_PIPELINE_REACH_H
#define VORT_PIPELINE_REACH_H

#include <algorithm>
#include <climits>

namespace NPipeline {

// The coarse matches the fine search reads: grid of the reduced frames
// (columns x rows, points (12 + 4 c, 12 + 4 r) in reduced pixels), the
// displacement of each accepted point in reduced pixels, none where
// `accepted` is 0.
struct ReachField {
  int radius = 80;  // R, in full-resolution pixels
  int factor = 1;   // k
  int tile = 0;     // half size of a tile: 2k
  int columns = 0, rows = 0;
  const int* u = nullptr;
  const int* v = nullptr;
  const unsigned char* accepted = nullptr;
};

// A rectangle of candidates, both ends inclusive.
struct Window {
  int xBegin, xEnd, yBegin, yEnd;
};

// The central window and at most 9 tiles, plus the tile around the start of a
// backward search.
constexpr int kMaxWindows = 11;

// Reduction factor and the search radius on the reduced frames for reach R.
inline int reachFactor(int reach) { return (reach + 79) / 80; }
inline int reducedRadius(int reach) {
  const int k = reachFactor(reach);
  return (reach + k - 1) / k;
}

// The accepted coarse displacements (in full-resolution pixels) of the 3 x 3
// coarse grid points around the full-resolution pixel (x, y), each once, in
// grid order; returns their count (at most 9).
inline int coarseCandidates(const ReachField& field, int x, int y, int* du, int* dv) {
  if (field.columns <= 0 || field.rows <= 0) return 0;
  const int k = field.factor;
  // Reduced pixel X averages full pixels k X .. k X + k - 1; the nearest
  // coarse grid point to (x, y) in reduced pixels, clamped to the grid.
  const auto nearest = [k](int full, int count) {
    const int reduced = full / k;
    const int g = (reduced - 12 + 2) >= 0 ? (reduced - 12 + 2) / 4 : -1;
    return std::min(std::max(g, 0), count - 1);
  };
  const int cx = nearest(x, field.columns), cy = nearest(y, field.rows);
  int n = 0;
  for (int r = std::max(cy - 1, 0); r <= std::min(cy + 1, field.rows - 1); ++r)
    for (int c = std::max(cx - 1, 0); c <= std::min(cx + 1, field.columns - 1); ++c) {
      const int g = r * field.columns + c;
      if (!field.accepted[g]) continue;
      const int u = field.u[g] * k, v = field.v[g] * k;
      bool seen = false;
      for (int m = 0; m < n; ++m) seen = seen || (du[m] == u && dv[m] == v);
      if (!seen) {
        du[n] = u;
        dv[n] = v;
        ++n;
      }
    }
  return n;
}

// Adds the window [xBegin, xEnd] x [yBegin, yEnd] clipped to `limits` when
// something is left of it.
inline void addWindow(Window* windows, int& count, const Window& limits, Window w) {
  w.xBegin = std::max(w.xBegin, limits.xBegin);
  w.xEnd = std::min(w.xEnd, limits.xEnd);
  w.yBegin = std::max(w.yBegin, limits.yBegin);
  w.yEnd = std::min(w.yEnd, limits.yEnd);
  if (w.xBegin <= w.xEnd && w.yBegin <= w.yEnd) windows[count++] = w;
}

// The windows of a search centred at (x, y) inside `margin` of a frame:
// windows[0] the +-radius window (today's, always present), then with a field
// one tile of +-tile around (x + du, y + dv) for each coarse candidate
// (sign = 1 forward, -1 backward) and, when `start` is given, one around it;
// all within +-R of (x, y). Returns the count.
inline int searchWindows(const ReachField* field,
                         int radius,
                         int x,
                         int y,
                         int xSize,
                         int ySize,
                         int margin,
                         const int* du,
                         const int* dv,
                         int candidates,
                         int sign,
                         const int* start,
                         Window* windows) {
  const Window frame{margin, xSize - 1 - margin, margin, ySize - 1 - margin};
  windows[0] = Window{std::max(x - radius, frame.xBegin), std::min(x + radius, frame.xEnd),
                      std::max(y - radius, frame.yBegin), std::min(y + radius, frame.yEnd)};
  int count = 1;
  if (field == nullptr) return count;
  const int r = field->radius, t = field->tile;
  const Window limits{std::max(x - r, frame.xBegin), std::min(x + r, frame.xEnd),
                      std::max(y - r, frame.yBegin), std::min(y + r, frame.yEnd)};
  for (int m = 0; m < candidates; ++m) {
    const int cx = x + sign * du[m], cy = y + sign * dv[m];
    addWindow(windows, count, limits, Window{cx - t, cx + t, cy - t, cy + t});
  }
  if (start != nullptr)
    addWindow(windows, count, limits,
              Window{start[0] - t, start[0] + t, start[1] - t, start[1] + t});
  return count;
}

// The union of the windows in row y as disjoint intervals [begin, end],
// ascending and not touching; returns their count.
inline int rowIntervals(const Window* windows, int count, int y, int* begin, int* end) {
  int n = 0;
  for (int w = 0; w < count; ++w) {
    if (y < windows[w].yBegin || y > windows[w].yEnd) continue;
    // Insertion by begin.
    int i = n++;
    for (; i > 0 && begin[i - 1] > windows[w].xBegin; --i) {
      begin[i] = begin[i - 1];
      end[i] = end[i - 1];
    }
    begin[i] = windows[w].xBegin;
    end[i] = windows[w].xEnd;
  }
  int merged = 0;
  for (int i = 0; i < n; ++i) {
    if (merged > 0 && begin[i] <= end[merged - 1] + 1) {
      end[merged - 1] = std::max(end[merged - 1], end[i]);
    } else {
      begin[merged] = begin[i];
      end[merged] = end[i];
      ++merged;
    }
  }
  return merged;
}

// First and last row of the union.
inline void windowRows(const Window* windows, int count, int& yBegin, int& yEnd) {
  yBegin = INT_MAX;
  yEnd = INT_MIN;
  for (int w = 0; w < count; ++w) {
    yBegin = std::min(yBegin, windows[w].yBegin);
    yEnd = std::max(yEnd, windows[w].yEnd);
  }
}

}  // namespace NPipeline

#endif  // VORT_PIPELINE_REACH_H
