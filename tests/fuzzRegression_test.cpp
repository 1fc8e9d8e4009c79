// Every seed and every input the fuzzers once failed on, fed to the readers
// and the list loader again: each must load consistently or be rejected (one
// line, or one of the reader's failure types), never crash or allocate
// without bound.
#include <dirent.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../fuzz/listFixtures.h"
#include "fileTesting.h"
#include "testing.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/Driver.h"
#include "vort/Exceptions.h"
#include "vort/Image.h"
#include "vort/Tracks.h"

namespace {

// Returns each path as dir, a slash and the entry name, in whatever order readdir gives. Names
// starting with a dot are skipped, which also drops the "." and ".." entries. A folder that cannot
// be opened gives an empty list, not an error, so each caller has to check the size.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') files.push_back(dir + "/" + entry->d_name);
    closedir(d);
  }
  return files;
}

const std::string kCorpus = std::string(VORT_SOURCE_DIR) + "/fuzz/corpus";

}  // namespace

TEST(FuzzRegression, ppmCorpusLoadsOrIsRejected) {
  const std::vector<std::string> files = filesIn(kCorpus + "/ppm");
  // Without this check a missing or empty folder would pass, since the loop below would run zero
  // times.
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    CTensor<float> frame;
    // EInvalidFileFormat is the one exception that counts as a rejection; another type leaves the
    // lambda and fails the test. The captured text is dropped.
    captureCerr([&] {
      try {
        frame.readFromPPM(path.c_str());
        EXPECT_EQ(frame.zSize(), 3);
      } catch (const EInvalidFileFormat&) {
      }
    });
  }
}

TEST(FuzzRegression, floCorpusLoadsOrIsRejected) {
  const std::vector<std::string> files = filesIn(kCorpus + "/flo");
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    CTensor<float> flow;
    // Both streams are captured, one inside the other, to keep the reader's messages out of the
    // test output.
    captureCout([&] {
      captureCerr([&] {
        try {
          COpticFlow::readMiddlebury(path.c_str(), flow);
          EXPECT_EQ(flow.zSize(), 2);
        } catch (const EInvalidFileFormat&) {
        }
      });
    });
  }
}

// The list corpus in the folder the list fuzz target builds. The seeds also
// have a known outcome, which shows the fixtures are found: a list that loads,
// one the loader refuses with its line, or one whose file a reader rejects.
TEST(FuzzRegression, listCorpusLoadsOrIsRejected) {
  enum Outcome { loads, refused, readerFails };
  const std::map<std::string, Outcome> seeds = {
      {"valid", loads},
      {"validNoTruth", loads},
      {"slashNames", loads},
      {"subfolder", loads},
      {"tabsAndCarriageReturns", loads},
      {"countZero", loads},
      {"empty", refused},
      {"negativeCount", refused},
      {"flagTwo", refused},
      {"countNotANumber", refused},
      {"countBeyondInt", refused},
      {"hugeCountFewNames", refused},
      {"endsEarly", refused},
      {"narrowFrame", refused},
      {"framesDiffer", refused},
      {"truthDiffers", refused},
      {"missingFrame", readerFails},
      {"missingTruth", readerFails},
      {"greyFrame", readerFails},
      {"truncatedFrame", readerFails},
      {"truncatedTruth", readerFails},
      {"negativeTruth", readerFails},
      {"folderAsFile", readerFails},
  };
  const std::string dir = scratchDir();
  ASSERT_TRUE(NFuzz::writeListFixtures(dir));
  const std::vector<std::string> files = filesIn(kCorpus + "/list");
  // The folder may hold more files than the table has seeds; the extra ones are held to the
  // general rules only.
  ASSERT_GE(files.size(), seeds.size());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Each corpus file in turn overwrites the same list.txt, so that it is loaded from beside the
    // fixtures.
    writeBytes(dir + "list.txt", readBytes(file));
    NDriver::PairList list;
    // This value stays when loadPairList throws, because the assignment below is then never
    // reached.
    Outcome outcome = readerFails;
    std::string messages;
    // The inner capture appends the stderr text first, then the outer one adds the stdout text, so
    // the checks below cover both streams together.
    messages += captureCout([&] {
      messages += captureCerr([&] {
        try {
          outcome = NDriver::loadPairList((dir + "list.txt").c_str(), list) ? loads : refused;
        } catch (const EInvalidFileFormat&) {
        } catch (const EFileAccess&) {
        }
      });
    });
    if (outcome == loads) {
      EXPECT_EQ(messages, "");
      const char* fault = NFuzz::pairListFault(list, dir);
      // The message is streamed only when the check fails, so a null fault is never printed.
      EXPECT_EQ(fault, nullptr) << fault;
    } else {
      // One newline in total, and at the very end, means exactly one complete line across both
      // streams.
      EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
      EXPECT_EQ(messages.back(), '\n');
    }
    const auto seed = seeds.find(file.substr(file.rfind('/') + 1));
    if (seed != seeds.end()) {
      EXPECT_EQ(outcome, seed->second) << messages;
    }
  }
  std::filesystem::remove_all(dir);
}

// The track files: each seed loads or is refused as its name says, with one
// EImageFile naming the file; every file of the folder does one or the other.
TEST(FuzzRegression, tracksCorpusLoadsOrIsRejected) {
  // Maps a file name to a part of the expected failure text; an empty string means the file must
  // load. The large numbers test narrowing: 4294967299 is 2^32 + 3 and would become 3 in 32 bits,
  // and 1099511627776 is 2^40, whose low 32 bits are all 0.
  const std::map<std::string, std::string> seeds = {
      {"validText", ""},
      {"validNpz", ""},
      {"numpyCompressed", ""},
      {"numpyFortranFloat64", ""},
      {"extraMember", ""},
      {"textNanInf", ""},
      {"textExtremes", ""},
      {"textCoordinateOverflow", "coordinate '1e400' does not fit float32"},
      {"empty", "ends before the number of frames"},
      {"frameBeyondInt32", "frame: 4294967299 is out of range"},
      {"frameHalf", "frame must hold integers"},
      {"labelBeyondInt32", "label: 1099511627776 is out of range"},
      {"xyShapeForged", "xy is not of shape (5, 2)"},
      {"trackStartFalling", "track_start must rise"},
      {"frameCountAbsurd", "frame_count: 1099511627776 is out of range"},
      {"presetUnknown", "preset must be 'faithful' or 'fast'"},
      {"sigmaString", "sigma must be a number"},
      {"npzTruncated", "no end of central directory"},
      {"npzFlippedBit", "CRC mismatch"},
      {"textTruncated", "ends"},
      {"textFrameHalf", "frame '0.5' is not a whole number"},
      {"textFrameGap", "frame 2 follows 0"},
      {"textHugeCounts", "the file ends"},
      {"textTrailing", "goes on after the last track"},
  };
  const std::vector<std::string> files = filesIn(kCorpus + "/tracks");
  ASSERT_GE(files.size(), seeds.size());
  std::size_t seen = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::string failure;
    try {
      const NTracks::TrackFileContents c = NTracks::readTrackFile(path);
      // The starts hold one entry more than the labels, so even a file without tracks has one.
      EXPECT_EQ(c.trackStart.size(), c.label.size() + 1);
    } catch (const NImage::EImageFile& e) {
      failure = e.what();
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(failure.find('\n'), std::string::npos);
    }
    const auto seed = seeds.find(path.substr(path.rfind('/') + 1));
    if (seed == seeds.end()) continue;
    ++seen;
    // The empty text needs its own branch: find("") matches at position 0 of any string, so a
    // refused file would pass as loaded.
    if (seed->second.empty())
      EXPECT_EQ(failure, "");
    else
      EXPECT_NE(failure.find(seed->second), std::string::npos) << failure;
  }
  // File names are unique within the folder, so equal counts mean that every seed was found and
  // checked.
  EXPECT_EQ(seen, seeds.size());
}
