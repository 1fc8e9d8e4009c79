// makeVideoSeeds <folder>: the seed corpus of the video fuzz target, tiny
// videos (16 x 16, 3 frames) made by the ffmpeg program as the tests make
// theirs: H.264 with B-frames in MP4, MPEG-4 Part 2 in AVI, MJPEG in
// Matroska, VP9 in WebM, and an MP4 turned by its display matrix.
#include <filesystem>
#include <iostream>
#include <string>

#include "../tests/videoFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: makeVideoSeeds <folder>" << std::endl;
    return 2;
  }
  const std::string folder = argv[1];
  std::filesystem::create_directories(folder);
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  struct Seed {
    const char* name;
    std::string codec;
  };
  const Seed seeds[] = {
      {"h264_bframes.mp4", "-c:v libx264 -pix_fmt yuv420p -bf 2 -g 2"},
      {"mpeg4.avi", "-c:v mpeg4 -bf 1 -g 2"},
      {"mjpeg.mkv", "-c:v mjpeg -pix_fmt yuvj422p"},
      {"vp9.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 2"},
      {"rotated.mp4", x264},
  };
  int status = 0;
  for (const Seed& s : seeds)
    if (!makeVideo(folder + "/" + s.name, 16, 16, 3, s.codec + " -fflags +bitexact -map_metadata -1")) {
      std::cerr << "makeVideoSeeds: ffmpeg could not make " << s.name << std::endl;
      status = 1;
    }
  if (!rotateMp4(folder + "/rotated.mp4", 270)) status = 1;
  return status;
}
