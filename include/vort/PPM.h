// Binary PPM reading and writing for CTensor<float>. Included by CTensor.h.
#ifndef VORT_PPM_H
#define VORT_PPM_H

// (filled in with the reader and writer)

#endif  // VORT_PPM_H
