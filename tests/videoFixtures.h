// Small videos made by the ffmpeg program for the video tests, and ffmpeg's
// own decode of them (rgb24, every frame, no frame-rate conversion) to
// compare with.
#ifndef VORT_TESTS_VIDEOFIXTURES_H
#define VORT_TESTS_VIDEOFIXTURES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vort/Video.h"

// Why the video tests cannot run here, or "" when they can.
inline std::string videoSkipReason() {
  if (!NVideo::available())
    return "built without libavformat-dev libavcodec-dev libswscale-dev libavutil-dev";
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
    return "no ffmpeg program (Debian package ffmpeg)";
  return "";
}

// Runs ffmpeg quietly; false when it fails.
inline bool ffmpeg(const std::string& arguments) {
  return std::system(("ffmpeg -nostdin -v error -y " + arguments + " </dev/null").c_str()) == 0;
}

// `frames` frames of a moving test picture of width x height, encoded with
// `codec` (ffmpeg output options) into `path`. (The source makes even sizes
// only; a scale gives odd ones.)
inline bool makeVideo(
    const std::string& path, int width, int height, int frames, const std::string& codec) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(width + width % 2) + "x" +
                std::to_string(height + height % 2) + ":rate=25 -vf scale=" + size + " -frames:v " +
                std::to_string(frames) + " " + codec + " '" + path + "'");
}

// Sets the display matrix of an MP4's first track to (a b / c d), entries
// -1, 0 or 1: the 3 x 3 matrix of its tkhd box (version 0), 44 bytes after
// the box type, a b u / c d v / x y w in 16.16 (w 2.30), which maps the coded
// pixel (x, y) to (a x + c y, b x + d y) when shown. False when the file has
// no such box.
inline bool setDisplayMatrix(const std::string& path, int a, int b, int c, int d) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) return false;
  std::string bytes;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.append(buffer, n);
  const std::size_t box = bytes.find("tkhd");
  bool done = false;
  if (box != std::string::npos && box + 80 <= bytes.size() && bytes[box + 4] == 0) {
    const std::int32_t m[9] = {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
    unsigned char out[36];
    for (int i = 0; i < 9; ++i)
      for (int k = 0; k < 4; ++k)
        out[4 * i + k] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(m[i]) >> (24 - 8 * k));
    done = std::fseek(file, static_cast<long>(box + 44), SEEK_SET) == 0 &&
           std::fwrite(out, 1, sizeof out, file) == sizeof out;
  }
  return std::fclose(file) == 0 && done;
}

// Sets the display matrix of an MP4's first track to turn its frames
// clockwise by `degrees` (90, 180, 270) when shown.
inline bool rotateMp4(const std::string& path, int degrees) {
  const int a = degrees == 180 ? -1 : 0, b = degrees == 90 ? 1 : degrees == 270 ? -1 : 0;
  return setDisplayMatrix(path, a, b, -b, a);
}

// The frames ffmpeg decodes from `path`, as 8-bit RGB (`filter`: extra
// output options such as a scale).
inline std::vector<std::vector<std::uint8_t>> ffmpegFrames(const std::string& path,
                                                           int width,
                                                           int height,
                                                           const std::string& filter = "") {
  std::vector<std::vector<std::uint8_t>> frames;
  const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' " + filter +
                              " -fps_mode passthrough -pix_fmt rgb24 -f rawvideo -";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return frames;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
  for (;;) {
    std::vector<std::uint8_t> frame(bytes);
    if (std::fread(frame.data(), 1, bytes, pipe) != bytes) break;
    frames.push_back(std::move(frame));
  }
  pclose(pipe);
  return frames;
}

// Every frame the reader hands out, with its number.
inline std::vector<std::pair<long long, std::vector<std::uint8_t>>> readAll(
    const std::string& path, const NVideo::VideoRange& range = NVideo::VideoRange()) {
  std::vector<std::pair<long long, std::vector<std::uint8_t>>> frames;
  NVideo::CVideoReader reader(path, range);
  long long number = 0;
  std::vector<std::uint8_t> rgb;
  while (reader.next(number, rgb)) frames.emplace_back(number, rgb);
  return frames;
}

#endif  // VORT_TESTS_VIDEOFIXTURES_H
