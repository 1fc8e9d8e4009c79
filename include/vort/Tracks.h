// Dense point tracks through a sequence of frames, from the forward and
// backward flows of every consecutive pair.
//
// Seeding: points on a grid every `spacing` pixels, at (s/2 + i s, s/2 + j s)
// with s = spacing, where the frame has structure: the smaller eigenvalue of
// the structure tensor of the grey frame (mean of the planes; central
// differences; summed over a 5 x 5 window) above kSeedShare of its 99th
// percentile in that frame. A flat sky gets no points. Frame 0 is seeded
// whole; every later frame wherever no live track lies within spacing / 2.
//
// Moving: a point at (x, y) in frame k goes to (x, y) + w(x, y), w the forward
// flow of pair k read bilinearly at the real position. Positions are kept in
// double and handed out as float; nothing is rounded to the pixel grid.
//
// Ending: the track ends with its last position in frame k when the forward-
// backward test of the consistency mask (FlowFormats.h) fails at its real
// position: the target leaves the frame, |w + b^|^2 >= 0.01 (|w|^2 + |b^|^2)
// + 0.5 (b^ the backward flow, bilinear at the target), or the point lies on
// a motion boundary, |grad u|^2 + |grad v|^2 > 0.01 |w|^2 + 0.002 with the
// mask's central differences interpolated bilinearly. Ended tracks are never
// revived. Everything runs in double, in a fixed order: the tracks are the
// same whatever computed the flows, on however many threads.
//
// Refining (the default of the commands): the flow's target is then aligned
// against the track's first appearance, a 15 x 15 patch of the grey frame
// around its seed (Gaussian weights, sigma 3.5 px; zero-mean, so a change of
// brightness is no motion), by Lucas-Kanade on the translation. The fit is
// applied when it converges (a step below 0.01 px within 10 iterations)
// within 2 px of the flow's target and the patch still matches: weighted
// zero-mean residual at most 0.8 of the template's weighted variance (plus 1
// grey level^2). Where the flow's tests above would end the track (forward-
// backward mismatch or motion boundary, the point still in the frame), the
// track goes on only when the fit is applied: a point on a small moving
// object lives while its patch is found, a covered one ends. Elsewhere a fit
// that fails keeps the flow's target, unless the patch is gone there
// (residual above 0.95 of the variance, as a flat patch): the track ends.
//
// Finished tracks go to a sink as they end (in the order they end; tracks
// ending in one frame in the order they started), so memory grows with the
// points alive, not with the length of the video.
#ifndef VORT_TRACKS_H
#define VORT_TRACKS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CMatrix.h"
#include "CTensor.h"

namespace NTracks {

constexpr int kDefaultSpacing = 8;
constexpr int kMaxSpacing = 4096;
// Seeds where the smaller eigenvalue is above this share of its 99th percentile.
constexpr double kSeedShare = 0.05;
// Frames drawn in the picture of the tracks.
constexpr int kPictureFrames = 10;

// The smaller eigenvalue of the 5 x 5 structure tensor at every pixel.
CMatrix<float> smallerEigenvalue(const CTensor<float>& frame);
// The value `share` of the 99th percentile of `lambda` (0 for an empty one).
double structureThreshold(const CMatrix<float>& lambda, double share);

// Which grid points of a frame have structure, row by row.
// `grey`: the frame's grey (mean of the planes, row by row), which refined
// tracks align against.
struct SeedGrid {
  int columns = 0, rows = 0, spacing = kDefaultSpacing;
  std::vector<std::uint8_t> structured;
  std::vector<float> grey;
};
// Grid position of index i (the same along both axes).
inline double gridPosition(int i, int spacing) { return spacing / 2 + static_cast<double>(i) * spacing; }
// `keepGrey`: also the frame's grey (the refinement's patches), else left empty.
SeedGrid seedGrid(const CTensor<float>& frame, int spacing, bool keepGrey = true);

// A track: positions in consecutive frames from `firstFrame`, x y x y ...
struct Track {
  int label = 0;
  int firstFrame = 0;
  std::vector<float> xy;
  int length() const { return static_cast<int>(xy.size() / 2); }
};

class CTrackSink {
 public:
  virtual ~CTrackSink() = default;
  // A finished track (the reference is valid during the call only).
  virtual void add(const Track& track) = 0;
};

class CTracker {
 public:
  // Frames of xSize x ySize; `sink` receives the finished tracks. `refine`:
  // every step aligned against the frames (the seed grids' grey frames).
  CTracker(int xSize, int ySize, int spacing, CTrackSink& sink, bool refine = false);
  // Frame 0: a track at every structured grid point.
  void start(const SeedGrid& seeds);
  // Pair (k, k + 1): every live track moved or ended, then frame k + 1 seeded.
  // Flows of two planes and the frames' size.
  void advance(const CTensor<float>& forward, const CTensor<float>& backward, const SeedGrid& next);
  // The last frame reached: every live track handed to the sink.
  void finish();
  // Frames seen so far (1 after start).
  int frames() const { return mFrames; }
  std::size_t alive() const { return mLive.size(); }
  // Live tracks' positions in the current frame, in order of their start.
  template <class F>
  void forEachLive(F f) const {
    for (const Live& live : mLive) f(live.track, live.x, live.y);
  }

 private:
  // The first appearance of a refined track: per patch pixel its weight (0
  // outside the frame), grey value and central derivatives.
  struct Appearance {
    std::vector<float> values;  // w, t, tx, ty per pixel
  };
  struct Live {
    Track track;
    double x, y;
    Appearance look;
  };
  enum class Fit { applied, kept, ended };
  void seed(const SeedGrid& seeds);
  Appearance appearance(const std::vector<float>& grey, int x, int y) const;
  Fit refine(const Appearance& look,
             const std::vector<float>& grey,
             double& px,
             double& py,
             bool doubted) const;

  int mXSize, mYSize, mSpacing;
  CTrackSink& mSink;
  bool mRefine;
  std::vector<Live> mLive;
  int mFrames = 0;
};

// ---- files ----
//
// Text: line 1 the number of frames, line 2 the number of tracks, then per
// track a line "label length" and `length` lines "x y frame" (x, y with nine
// significant digits, which read back to the same float).
// npz: a zip (stored, zip64 records) of .npy arrays: track_start (int64, T + 1
// offsets), frame (int32, N), xy (float32, N x 2), label (int32, T),
// frame_count (int64), frame_size (int32: width, height), and the options
// spacing (int32), sigma, alpha, gamma (float32), normalize and refine (bool;
// refine left out when not known), reach (int32) and preset (a unicode
// string). Written with a fixed date, so equal tracks give equal bytes.
enum class TrackFormat { text, npz };

struct TrackFileInfo {
  int xSize = 0, ySize = 0;
  int spacing = kDefaultSpacing;
  float sigma = 0.6f, alpha = 9.0f, gamma = 3.0f;
  bool normalize = false;
  bool hasOptions = true;  // false: no spacing ... normalize arrays in an npz
  int refine = -1;         // 1 refined, 0 not, -1 not known (not written)
  int reach = 0;           // 0: not recorded
  std::string preset;      // empty: not recorded
};

// A sink that spools tracks to unnamed temporary files; write() then puts the
// whole file at a path. Throws std::runtime_error when spooling fails.
class CTrackWriter : public CTrackSink {
 public:
  CTrackWriter(TrackFormat format, const TrackFileInfo& info);
  ~CTrackWriter() override;
  CTrackWriter(const CTrackWriter&) = delete;
  CTrackWriter& operator=(const CTrackWriter&) = delete;
  void add(const Track& track) override;
  // The file for `frames` frames. Throws NImage::EImageFile naming `path`.
  void write(const std::string& path, long long frames);
  long long tracks() const { return mTracks; }
  long long points() const { return mPoints; }

 private:
  TrackFormat mFormat;
  TrackFileInfo mInfo;
  // text: the body; npz: track_start, frame, xy, label.
  std::FILE* mSpool[4] = {nullptr, nullptr, nullptr, nullptr};
  unsigned long mCrc[4] = {0, 0, 0, 0};
  long long mTracks = 0, mPoints = 0;
};

// ---- reading ----
//
// Both formats, as CTrackWriter writes them; an npz may also come from numpy
// (np.savez, np.savez_compressed: stored or deflated members, any integer or
// float dtype whose values fit the documented types). Only the members named
// above are read, each bounded by its .npy header, which must agree with the
// other arrays and with the zip's sizes; the deflated ones together may not
// expand beyond kMaxExpansion times their compressed size (above
// kExpansionFloor bytes), so no small file can ask for much memory. Every
// array is checked as it is read: track_start rising from 0 to N, frames
// whole, within int32, consecutive within a track and below frame_count,
// labels within int32, positions within float32, options of their types.

constexpr std::uint64_t kMaxExpansion = 64;
constexpr std::uint64_t kExpansionFloor = std::uint64_t(64) << 20;
// frame_count at most this: frames are int32, numbered from 0.
constexpr long long kMaxFrameCount = 2147483648LL;

struct TrackFileOption {
  enum class Kind { integer, real, boolean, word };
  std::string name;
  Kind kind = Kind::integer;
  long long integer = 0;
  double real = 0.0;  // a float32's value
  std::string word;
};

struct TrackFileContents {
  std::vector<std::int64_t> trackStart;  // T + 1
  std::vector<std::int32_t> frame;       // N
  std::vector<float> xy;                 // 2 N
  std::vector<std::int32_t> label;       // T
  long long frameCount = 0;              // absent from an npz: last frame + 1
  int xSize = 0, ySize = 0;              // 0 x 0: not recorded
  std::vector<TrackFileOption> options;  // an npz's, in the order above
};

// Reads a track file: npz when it starts as a zip does, else text, unless
// `format` names one. Throws NImage::EImageFile naming `path`: a file that
// cannot be opened or read, that is not a regular file (a FIFO is refused at
// once), or "not a track file: " and the fault.
TrackFileContents readTrackFile(const std::string& path, const TrackFormat* format = nullptr);

}  // namespace NTracks

#endif  // VORT_TRACKS_H
