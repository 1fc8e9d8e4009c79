// The vort command: subcommands like git, for everyday use of the library.
//   vort flow FRAME1 FRAME2 [options]          one pair
//   vort flow --sequence FRAME FRAME... [-o DIR]  every consecutive pair
// Frames are PNG, JPEG or PPM (see Image.h). Exit status 0 on success, 1 when
// running fails (one line "vort: FILE: REASON" on standard error), 2 for a
// usage error (one line naming the problem and where help is).
#ifndef VORT_COMMAND_H
#define VORT_COMMAND_H

namespace NCommand {

// The whole program after process set-up; returns the exit status.
int runVort(int argc, char** argv);

// Process set-up: SIGINT, SIGTERM and SIGHUP remove the temporary file being
// written, then end the process by the same signal (signals ignored by the
// caller stay ignored).
void installCleanupHandlers();

}  // namespace NCommand

#endif  // VORT_COMMAND_H
