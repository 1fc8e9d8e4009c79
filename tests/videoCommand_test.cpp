// vort flow --video and vort frames as a user runs them: the flow of a video
// equals the flow of its frames written by `vort frames`, byte for byte and
// under the same names; a damaged video keeps the pairs before the damage;
// usage errors and failures as one line; memory that does not grow with the
// video's length. Skipped, with the reason, without FFmpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "programRun.h"
#include "videoFixtures.h"

namespace {

ProgramRun runVort(const std::string& dir, const std::string& arguments) {
  return runProgramFile(VORT_COMMAND, dir, arguments);
}

::testing::AssertionResult oneLine(const ProgramRun& run) {
  const std::vector<std::string> lines = linesOf(run.err);
  if (lines.size() == 1 && run.err.back() == '\n' && run.out.empty())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stdout '" << run.out << "', stderr '" << run.err << "'";
}

// Peak resident memory in KiB of `vort` run with `arguments`, measured by
// wait4 on the child alone.
std::string frameStem(long long n) {
  char stem[32];
  std::snprintf(stem, sizeof stem, "frame_%06lld", n);
  return stem;
}

long peakKiB(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {VORT_COMMAND};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

class VideoCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = videoSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
  ScratchDir dir;
};

// The same options to both roads: frames named by their numbers in the video,
// the flow of --sequence over them equal to the flow of --video.
TEST_F(VideoCommand, videoFlowEqualsSequenceOverItsFrames) {
  ASSERT_TRUE(makeVideo(dir / "clip.mp4", 64, 48, 12,
                        "-c:v libx264 -preset medium -bf 2 -g 6 -pix_fmt yuv420p"));
  struct Case {
    const char* range;  // options of both commands
    const char* flow;   // options of the flow alone
  };
  const Case cases[] = {{"--count 3", ""},
                        {"--count 3", "--consistency --format kitti"},
                        {"--start 4 --step 3 --short-side 30", "--backward"},
                        {"--start 9 --size 40x32", "--pictures"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    for (const char* folder : {"frames", "seq", "vid"}) fs::remove_all(dir / folder);
    ASSERT_EQ(runVort(dir.path(), std::string("frames clip.mp4 -o frames ") + c.range).status, 0);
    const std::set<std::string> frames = filesIn(dir / "frames");
    ASSERT_GE(frames.size(), 2u);
    std::string list;
    for (const std::string& f : frames) list += " frames/" + f;
    ASSERT_EQ(runVort(dir.path(), "flow --sequence" + list + " -o seq " + c.flow).status, 0);
    const ProgramRun video =
        runVort(dir.path(), std::string("flow --video clip.mp4 -o vid ") + c.range + " " + c.flow);
    ASSERT_EQ(video.status, 0) << video.err;
    const std::set<std::string> outputs = filesIn(dir / "vid");
    EXPECT_EQ(outputs, filesIn(dir / "seq"));
    for (const std::string& name : outputs)
      EXPECT_TRUE(readFile(dir / ("vid/" + name)) == readFile(dir / ("seq/" + name))) << name;
  }
  // The names carry the video's frame numbers.
  EXPECT_EQ(filesIn(dir / "frames"),
            (std::set<std::string>{"frame_000009.png", "frame_000010.png", "frame_000011.png",
                                   "frame_000012.png"}));
  EXPECT_TRUE(fs::exists(dir / "vid/frame_000011.png"));
}

// --frames writes every frame the pairs use, with the bytes `vort frames`
// writes for the same range, resize and format, named image_NNNNNN by the
// frame's own number; a sequence of those PNG files gives the same files.
TEST_F(VideoCommand, framesBesideTheFlowsAreThoseOfVortFrames) {
  ASSERT_TRUE(makeVideo(dir / "clip.mp4", 64, 48, 12,
                        "-c:v libx264 -preset medium -bf 2 -g 6 -pix_fmt yuv420p"));
  const std::string range = " --start 3 --step 2 --count 4 --short-side 30";
  struct Case {
    const char* extension;
    const char* frames;  // vort frames' options
    const char* flow;    // vort flow's
  };
  const Case cases[] = {{".png", "", "--frames png"},
                        {".jpg", "--format jpg", "--frames jpg"},
                        {".jpg", "--format jpg --quality 70", "--frames jpg --frames-quality 70"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    for (const char* folder : {"frames", "seq", "vid"}) fs::remove_all(dir / folder);
    ASSERT_EQ(
        runVort(dir.path(), std::string("frames clip.mp4 -o frames ") + c.frames + range).status,
        0);
    const ProgramRun video =
        runVort(dir.path(), "flow --video clip.mp4 -o vid --quiet " + std::string(c.flow) + range);
    ASSERT_EQ(video.status, 0) << video.err;
    std::set<std::string> expected;
    for (long long n : {3, 5, 7, 9}) {
      const std::string number = frameStem(n).substr(6), name = "image_" + number + c.extension;
      expected.insert(name);
      if (n < 9) expected.insert(frameStem(n) + ".flo");
      EXPECT_TRUE(readFile(dir / ("vid/" + name)) ==
                  readFile(dir / ("frames/" + frameStem(n) + c.extension)))
          << name;
    }
    EXPECT_EQ(filesIn(dir / "vid"), expected);
  }
  // The PNG frames of vort frames as a sequence: the same names and bytes.
  fs::remove_all(dir / "frames");
  fs::remove_all(dir / "vid");
  ASSERT_EQ(runVort(dir.path(), "frames clip.mp4 -o frames" + range).status, 0);
  ASSERT_EQ(runVort(dir.path(), "flow --video clip.mp4 -o vid --frames png" + range).status, 0);
  std::string list;
  for (const std::string& f : filesIn(dir / "frames")) list += " frames/" + f;
  ASSERT_EQ(runVort(dir.path(), "flow --sequence" + list + " -o seq --frames png").status, 0);
  EXPECT_EQ(filesIn(dir / "seq"), filesIn(dir / "vid"));
  for (const std::string& name : filesIn(dir / "vid"))
    EXPECT_TRUE(readFile(dir / ("vid/" + name)) == readFile(dir / ("seq/" + name))) << name;
#ifdef VORT_DECODE_COUNTER
  // The same pass: with frames written or not, each of the 12 frames is decoded once.
  for (const std::string frames : {"", "--frames jpg", "--frames png --pictures"}) {
    SCOPED_TRACE(frames);
    fs::remove(dir / "count.txt");
    const std::string command = "cd '" + dir.path() +
                                "' && LD_PRELOAD='" VORT_DECODE_COUNTER
                                "' VORT_DECODE_COUNT=count.txt '" VORT_COMMAND
                                "' flow --video clip.mp4 --quiet -o counted " +
                                frames;
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFile(dir / "count.txt"), "12\n");
  }
#endif
}

TEST_F(VideoCommand, defaultFoldersSitBesideTheVideo) {
  ASSERT_TRUE(makeVideo(dir / "walk.mkv", 32, 24, 3, "-c:v mjpeg -pix_fmt yuvj422p"));
  ASSERT_EQ(runVort(dir.path(), "frames walk.mkv").status, 0);
  EXPECT_EQ(filesIn(dir / "walk_frames").size(), 3u);
  ASSERT_EQ(runVort(dir.path(), "flow --video walk.mkv --quiet").status, 0);
  EXPECT_EQ(filesIn(dir / "walk_flow"),
            (std::set<std::string>{"frame_000001.flo", "frame_000002.flo"}));
}

TEST_F(VideoCommand, damagedVideoKeepsThePairsBeforeTheDamage) {
  ASSERT_TRUE(makeVideo(dir / "cut.mp4", 64, 48, 30,
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart"));
  const std::string bytes = readFile(dir / "cut.mp4");
  writeFile(dir / "cut.mp4", bytes.substr(0, bytes.size() * 2 / 3));
  const ProgramRun run = runVort(dir.path(), "flow --video cut.mp4 -o out");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(oneLine(run));
  const std::string head = "vort: cut.mp4: damaged data at frame ";
  ASSERT_EQ(run.err.rfind(head, 0), 0u) << run.err;
  const long long damaged = std::stoll(run.err.substr(head.size()));
  // Every pair that ends before the damaged frame, and nothing else.
  std::set<std::string> expected;
  for (long long n = 1; n + 1 < damaged; ++n) expected.insert(frameStem(n) + ".flo");
  EXPECT_GE(expected.size(), 2u);
  EXPECT_EQ(filesIn(dir / "out"), expected);
}

TEST_F(VideoCommand, usageErrorsAndFailuresAreOneLine) {
  ASSERT_TRUE(makeVideo(dir / "one.mp4", 32, 24, 1, "-c:v libx264 -pix_fmt yuv420p"));
  ASSERT_TRUE(makeVideo(dir / "two.mp4", 32, 24, 2, "-c:v libx264 -pix_fmt yuv420p"));
  writeFile(dir / "text.mp4", "plain words\n");
  writeFile(dir / "playlist.mp4",
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ntwo.mp4\n#EXT-X-ENDLIST\n");
  ASSERT_EQ(mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  struct Case {
    const char* arguments;
    int status;
    const char* line;
  };
  // clang-format off
  const Case cases[] = {
    // Fewer than two frames: a usage error in every command, the video's length named.
    {"flow --video one.mp4", 2,
     "vort: one.mp4: fewer than 2 frames in the range from frame 1 (the video has 1 frame)\n"},
    {"tracks --video one.mp4 -o t.txt", 2,
     "vort: one.mp4: fewer than 2 frames in the range from frame 1 (the video has 1 frame)\n"},
    {"flow --video two.mp4 --start 2", 2,
     "vort: two.mp4: fewer than 2 frames in the range from frame 2 (the video has 2 frames)\n"},
    {"tracks --video two.mp4 --start 9 -o t.txt", 2,
     "vort: two.mp4: fewer than 2 frames in the range from frame 9 (the video has 2 frames)\n"},
    {"flow --video two.mp4 --count 1", 2, "vort: two.mp4: fewer than 2 frames in the range from "
     "frame 1, 1 frame at most (the video has 2 frames)\n"},
    {"frames two.mp4 --start 3", 2,
     "vort: two.mp4: no frame in the range from frame 3 (the video has 2 frames)\n"},
    {"flow --video two.mp4 --preview p.mp4 --fps 2147483647/1", 2, "vort flow: --fps: "
     "2147483647/1 is out of range (1/1000 to 1000 frames per second); see 'vort flow --help'\n"},
    {"flow --video two.mp4 --preview p.mp4 --fps 1001/1000000000000", 2, "vort flow: --fps: "
     "1001/1000000000000 is out of range (1/1000 to 1000 frames per second); "
     "see 'vort flow --help'\n"},
    {"flow --video two.mp4 --preview p.mp4 --fps 30/x", 2, "vort flow: --fps: '30/x' is not a "
     "frame rate such as 25 or 30000/1001; see 'vort flow --help'\n"},
    {"flow --video text.mp4", 1,
     "vort: text.mp4: not a video (Invalid data found when processing input)\n"},
    {"flow --video missing.mp4", 1, "vort: missing.mp4: No such file or directory\n"},
    {"flow --video two.mp4 --size 1x1", 1,
     "vort: two.mp4: frames of 1 x 1 pixels are smaller than 2 x 2\n"},
    {"frames text.mp4", 1,
     "vort: text.mp4: not a video (Invalid data found when processing input)\n"},
    {"frames playlist.mp4", 1, "vort: playlist.mp4: not a video (an HLS playlist, which names "
     "other files; only the file itself is read)\n"},
    {"flow --video playlist.mp4", 1, "vort: playlist.mp4: not a video (an HLS playlist, which "
     "names other files; only the file itself is read)\n"},
    {"frames pipe.mp4", 1, "vort: pipe.mp4: is a FIFO (named pipe), not a regular file\n"},
    {"flow --video pipe.mp4", 1, "vort: pipe.mp4: is a FIFO (named pipe), not a regular file\n"},
    {"flow --video two.mp4 a.png", 2,
     "vort flow: --video takes no frames: 'a.png' (one video per run); see 'vort flow --help'\n"},
    {"flow --video two.mp4 --sequence", 2,
     "vort flow: --video and --sequence exclude each other; see 'vort flow --help'\n"},
    {"flow a.png b.png --start 2", 2,
     "vort flow: --start, --count, --step, --size and --short-side are for --video; "
     "see 'vort flow --help'\n"},
    {"flow --video two.mp4 --step 0", 2,
     "vort flow: --step: 0 is out of range (1 to 999999999); see 'vort flow --help'\n"},
    {"flow --video two.mp4 --size 40", 2,
     "vort flow: --size: '40' is not WIDTHxHEIGHT; see 'vort flow --help'\n"},
    {"flow --video two.mp4 --size 4x4 --short-side 3", 2,
     "vort flow: --size and --short-side exclude each other; see 'vort flow --help'\n"},
    {"frames", 2, "vort frames: no video given; see 'vort frames --help'\n"},
    {"frames two.mp4 one.mp4", 2,
     "vort frames: more than one video: 'one.mp4'; see 'vort frames --help'\n"},
    {"frames two.mp4 --video x", 2,
     "vort frames: unknown option '--video'; see 'vort frames --help'\n"},
    {"flow a.png b.png --frames jpg", 2,
     "vort flow: --frames is for --sequence or --video; see 'vort flow --help'\n"},
    {"flow --video two.mp4 --frames gif", 2,
     "vort flow: --frames: unknown format 'gif' (jpg or png); see 'vort flow --help'\n"},
    {"flow --video two.mp4 --frames jpg --frames-quality 101", 2,
     "vort flow: --frames-quality: '101' is not a whole number from 1 to 100; "
     "see 'vort flow --help'\n"},
    {"flow --video two.mp4 --frames png --frames-quality 90", 2,
     "vort flow: --frames-quality is for --frames jpg; see 'vort flow --help'\n"},
    {"frames two.mp4 --quality 90", 2,
     "vort frames: --quality is for --format jpg; see 'vort frames --help'\n"},
    {"flow --sequence f/frame_000001.png f/image_000001.png --frames png", 1,
     "vort: f/image_000001.png: is the input frame f/image_000001.png; refusing to overwrite "
     "it\n"},
  };
  // clang-format on
  // A frame file of the sequence that would replace one of its frames.
  ASSERT_EQ(runVort(dir.path(), "frames two.mp4 -o f").status, 0);
  fs::copy_file(dir / "f/frame_000002.png", dir / "f/image_000001.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = runVort(dir.path(), c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(oneLine(run));
    EXPECT_EQ(run.err, c.line);
  }
  EXPECT_FALSE(fs::exists(dir / "one_flow/frame_000001.flo"));
}

// A video's name is the name of a file: no protocol prefix or pattern in it
// reaches other files. Each file below holds the three frames of three.mp4;
// the names point elsewhere (five frames, or the frames p1.png, p2.png).
TEST_F(VideoCommand, namesAreTakenAsTheyAre) {
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  ASSERT_TRUE(makeVideo(dir / "three.mp4", 64, 48, 3, x264));
  ASSERT_TRUE(makeVideo(dir / "five.mp4", 64, 48, 5, x264));
  ASSERT_EQ(runVort(dir.path(), "frames five.mp4 -o five --count 2").status, 0);
  fs::copy_file(dir / "five/frame_000001.png", dir / "p1.png");
  fs::copy_file(dir / "five/frame_000002.png", dir / "p2.png");
  ASSERT_EQ(runVort(dir.path(), "frames three.mp4 -o three").status, 0);
  const std::string bytes = readFile(dir / "three.mp4");
  for (const char* name : {"p%d.png", "concat:five.mp4|five.mp4", "file:five.mp4"}) {
    SCOPED_TRACE(name);
    writeFile(dir / name, bytes);
    fs::remove_all(dir / "out");
    const ProgramRun run = runVort(dir.path(), std::string("frames '") + name + "' -o out");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::set<std::string> frames = filesIn(dir / "out");
    ASSERT_EQ(frames, filesIn(dir / "three"));
    for (const std::string& frame : frames)
      EXPECT_TRUE(readFile(dir / ("out/" + frame)) == readFile(dir / ("three/" + frame))) << frame;
  }
}

// vort frames writes neither into nor over its video (the writer follows
// links): refused before any work, the video and the folder as they were.
TEST_F(VideoCommand, framesNeverOverwriteTheVideo) {
  ASSERT_TRUE(makeVideo(dir / "clip.mp4", 32, 24, 3, "-c:v libx264 -pix_fmt yuv420p"));
  const std::string video = readFile(dir / "clip.mp4");
  fs::copy_file(dir / "clip.mp4", dir / "frame_000001.png");
  fs::create_directory(dir / "out");
  fs::create_symlink("../clip.mp4", dir / "out/frame_000002.png");
  fs::create_symlink("clip.mp4", dir / "link");
  const auto namesInOut = [&] {  // (filesIn would name the link by its target)
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
      names.insert(entry.path().filename().string());
    return names;
  };
  struct Case {
    const char* arguments;
    const char* line;  // "" for a run that succeeds
  };
  // clang-format off
  const Case cases[] = {
    {"frames clip.mp4 -o clip.mp4",
     "vort: clip.mp4: is the input video clip.mp4; the frames need a folder of their own\n"},
    {"frames clip.mp4 -o link",
     "vort: link: is the input video clip.mp4; the frames need a folder of their own\n"},
    {"frames clip.mp4 -o frame_000001.png",
     "vort: frame_000001.png: is a file, not a folder; the frames need a folder of their own\n"},
    {"frames frame_000001.png -o .",
     "vort: ./frame_000001.png: is the input video frame_000001.png; refusing to overwrite it\n"},
    {"frames clip.mp4 -o out",
     "vort: out/frame_000002.png: is the input video clip.mp4; refusing to overwrite it\n"},
    {"frames clip.mp4 -o out --step 2", ""},  // frames 1 and 3 only
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = runVort(dir.path(), c.arguments);
    if (*c.line != 0) {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(oneLine(run));
      EXPECT_EQ(run.err, c.line);
      EXPECT_EQ(namesInOut(), std::set<std::string>{"frame_000002.png"});
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(namesInOut(), (std::set<std::string>{"frame_000001.png", "frame_000002.png",
                                                     "frame_000003.png"}));
    }
    EXPECT_TRUE(readFile(dir / "clip.mp4") == video);
    EXPECT_TRUE(readFile(dir / "frame_000001.png") == video);
  }
}

// The command loads the video reader as a module only when it reads a video:
// without the module beside it, a copy still computes flows of frame files
// and says in one line why it reads no video.
TEST_F(VideoCommand, withoutItsModuleTheCommandReadsFramesButNoVideo) {
#ifndef VORT_VIDEO_MODULE
  GTEST_SKIP() << "this build links the video reader into the command";
#endif
  ASSERT_TRUE(makeVideo(dir / "two.mp4", 32, 24, 2, "-c:v libx264 -pix_fmt yuv420p"));
  fs::create_directory(dir / "alone");
  fs::copy_file(VORT_COMMAND, dir / "alone/vort");
  writeFile(dir / "a.ppm", texturedPPM(24, 20));
  writeFile(dir / "b.ppm", texturedPPM(24, 20, 1.0));
  const std::string alone = dir / "alone/vort";
  EXPECT_EQ(runProgramFile(alone, dir.path(), "flow a.ppm b.ppm -o ab.flo --quiet").status, 0);
  EXPECT_EQ(readFile(dir / "ab.flo").size(), 12u + 24 * 20 * 8);
  for (const char* arguments : {"frames two.mp4", "flow --video two.mp4"}) {
    SCOPED_TRACE(arguments);
    const ProgramRun run = runProgramFile(alone, dir.path(), arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(oneLine(run));
    EXPECT_EQ(run.err,
              "vort: two.mp4: this vort cannot read videos: its module vort-video.so is not "
              "installed beside the program\n");
  }
  // The program in the build tree finds its module.
  EXPECT_EQ(runVort(dir.path(), "frames two.mp4 -o frames").status, 0);
  EXPECT_EQ(filesIn(dir / "frames").size(), 2u);
}

// Frames are decoded ahead into a bounded queue: 30 times the frames, the same
// peak memory (within 1.2 times).
TEST_F(VideoCommand, memoryDoesNotGrowWithTheVideo) {
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
  ASSERT_TRUE(makeVideo(dir / "short.mp4", 64, 48, 20, x264));
  ASSERT_TRUE(makeVideo(dir / "long.mp4", 64, 48, 600, x264));
  const long shortPeak = peakKiB({"frames", dir / "short.mp4", "-o", dir / "s"});
  const long longPeak = peakKiB({"frames", dir / "long.mp4", "-o", dir / "l"});
  ASSERT_GT(shortPeak, 0);
  ASSERT_GT(longPeak, 0);
  EXPECT_EQ(filesIn(dir / "l").size(), 600u);
  EXPECT_LE(double(longPeak), 1.2 * double(shortPeak))
      << "20 frames: " << shortPeak << " KiB, 600 frames: " << longPeak << " KiB";
}

}  // namespace
