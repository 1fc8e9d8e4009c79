// vort tracks: options and run (tracksCommand.cpp).
#ifndef VORT_COMMAND_TRACKSCOMMAND_H
#define VORT_COMMAND_TRACKSCOMMAND_H

#include <string>
#include <vector>

#include "command.h"
#include "vort/Tracks.h"

namespace NCommand {

struct TracksOptions {
  FlowOptions flow;  // frames or video, and the flow settings
  std::string output, picture;
  NTracks::TrackFormat format = NTracks::TrackFormat::text;  // npz also for -o FILE.npz
  int spacing = NTracks::kDefaultSpacing;
  bool refine = true;  // --refine on|off
  bool help = false;
};

// Parses the arguments after "tracks"; throws EUsage.
TracksOptions parseTracksOptions(const std::vector<std::string>& arguments);
// Runs `vort tracks`; returns the exit status.
int runTracksCommand(const TracksOptions& options);

extern const char* const kTracksHelp;

}  // namespace NCommand

#endif  // VORT_COMMAND_TRACKSCOMMAND_H
