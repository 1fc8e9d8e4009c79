// The schedules of the presets (see vort/Preset.h).
//
// Fast: red-black sweeps with omega 1.9; the pyramid passes update the
// robust weights 4 times instead of 5 (5 sweeps each), the refinement passes
// 4 times instead of 5, with 5 sweeps instead of 10. Chosen on the accuracy
// table of the README (Middlebury's 8 pairs, Sintel's 4; change of the mean
// Middlebury AAE and Sintel EPE, worst pair): red-black on the Gauss-Seidel
// schedule (4, 5; 5, 5) with omega 1.85 +1.1 %, +0.4 % (Urban3 +7.6 %); with
// 7 sweeps per pyramid update +0.5 %, -1.8 %; 5 updates per level +0.6 %,
// +0.7 %; 3 updates of 8 or 10 sweeps per level +1.2 % / +0.8 % (Urban3 +7 % /
// +5.3 %); omega 1.9 on (4, 5; 5, 5) +0.1 %, -1.3 % (Urban3 +2.8 %) and on
// the chosen (4, 5; 4, 5) +0.4 %, -1.3 % (Urban3 +3.7 %). Before, on the
// Gauss-Seidel order: a pyramid factor of 0.9 or 0.8, fewer refinement
// passes, a top level of 40 pixels and matching grids of 6 or 8 pixels each
// cost more than the 2 % on a set's mean or the 5 % on one pair that the
// preset allows. A coarse matching search (frames reduced by 2 over +-80,
// then +-8 pixels and the tiles of reach.h at full resolution) in place of
// the exhaustive window cost Middlebury +2.8 % (Urban3 +23 %).
#include "schedule.h"

namespace NPipeline {
namespace {

constexpr Schedule kFaithful{5, 5, 0, 0, false, 1.85f};
constexpr Schedule kFast{4, 5, 4, 5, true, 1.9f};

}  // namespace

const Schedule& scheduleOf(Preset preset) { return preset == Preset::fast ? kFast : kFaithful; }

}  // namespace NPipeline

const char* presetName(Preset preset) { return preset == Preset::fast ? "fast" : "faithful"; }

bool parsePreset(const std::string& word, Preset& preset) {
  if (word == "faithful")
    preset = Preset::faithful;
  else if (word == "fast")
    preset = Preset::fast;
  else
    return false;
  return true;
}
