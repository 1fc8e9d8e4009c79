// The schedules the engine solves on. Both minimise the same energy (data,
// gradient and smoothness terms pulled towards the descriptor matches) with
// the same settings, pyramid and matches; they differ in how many times the
// solver updates its robust weights, how it sweeps and how often.
//
//   faithful  the classic program's schedule: 5 updates of 5 Gauss-Seidel
//             sweeps (omega 1.85) per pyramid level, then 5 passes at full
//             size of 5 updates of 10 sweeps. Its bytes never change.
//   fast      red-black sweeps (omega 1.9), vectorised across pixels and
//             split over threads inside one pair: 4 updates of 5 sweeps per
//             pyramid level, 4 updates of 5 sweeps on the passes at full
//             size. The same bytes at every thread count and instruction
//             set, but not the faithful bytes.
#ifndef VORT_PRESET_H
#define VORT_PRESET_H

#include <string>

enum class Preset { faithful, fast };

// "faithful" or "fast".
const char* presetName(Preset preset);

// The preset a word names; false (and `preset` untouched) for any other word.
bool parsePreset(const std::string& word, Preset& preset);

#endif  // VORT_PRESET_H
