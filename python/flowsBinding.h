// vort.flows' engine and its frame sources, registered in the module _vort.
#ifndef VORT_PYTHON_FLOWSBINDING_H
#define VORT_PYTHON_FLOWSBINDING_H

#include <pybind11/pybind11.h>

#include "CameraMotion.h"
#include "frameSources.h"

// Registers FrameSource (made by vort._sources.frame_source) and Flows
// (vort.flows' iterator) in the module.
void registerFlows(pybind11::module_& m, const BindingChecks& checks);

// A fitted camera motion as (float64 (3, 3) homography, ""), or (None, the
// reason) when none was fitted.
pybind11::tuple cameraOf(const NFlowFormats::CameraMotion& camera);

#endif  // VORT_PYTHON_FLOWSBINDING_H
