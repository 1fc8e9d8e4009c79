// The schedules of the presets (see vort/Preset.h).
//
// Fast: the pyramid passes update the robust weights 4 times instead of 5,
// and the refinement passes sweep 5 times per update instead of 10. Chosen on
// the accuracy table of the README (Middlebury's 8 pairs, Sintel's 4), where
// each lever was measured alone and together: 3 updates on the pyramid cost
// Urban3 7 % in angular error, 3 updates on the refinement passes cost Urban2
// 5 %; a pyramid factor of 0.9 or 0.8, fewer refinement passes, a top level
// of 40 pixels and matching grids of 6 or 8 pixels each cost more than the
// 2 % on a set's mean or the 5 % on one pair that the preset allows.
#include "schedule.h"

namespace NPipeline {
namespace {

constexpr Schedule kFaithful{5, 5, 0, 0, false, 1.85f};
constexpr Schedule kFast{4, 5, 5, 5, true, 1.85f};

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
