// The work per pair that a preset fixes: the lagged-nonlinearity updates and
// SOR sweeps of the pyramid passes and of the refinement passes at full size,
// the order of the sweeps and their relaxation factor. Everything else (the
// energy's weights, the pyramid, the matching, the per-pixel arithmetic) is
// the same in every preset.
#ifndef VORT_PIPELINE_SCHEDULE_H
#define VORT_PIPELINE_SCHEDULE_H

#include "vort/Preset.h"

namespace NPipeline {

struct Schedule {
  int outerIterations;  // updates of the robust weights per pyramid pass
  int innerIterations;  // SOR sweeps per update on the pyramid passes
  int refinementOuter;  // the same on the refinement passes (0: the
  int refinementInner;  // pyramid's updates and twice its sweeps)
  bool redBlack;        // sweeps in red-black order (else Gauss-Seidel in rows)
  float omega;          // the relaxation factor
};

const Schedule& scheduleOf(Preset preset);

}  // namespace NPipeline

#endif  // VORT_PIPELINE_SCHEDULE_H
