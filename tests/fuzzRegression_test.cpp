// Every seed and every input the fuzzers once failed on, fed to the readers
// again: each must load consistently or be rejected with one of the reader's
// failure types, never crash or allocate without bound.
#include <dirent.h>

#include <string>
#include <vector>

#include "testing.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/Exceptions.h"

namespace {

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
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    CTensor<float> frame;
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
