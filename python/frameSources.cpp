// The frames of the package's sequence engines (frameSources.h).
#include "frameSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Image.h"
#include "vortmiddlebury.h"

namespace py = pybind11;

// Feeds an engine frames from a video reader, a list of image files or a Python iterator through
// one call, take(), which passes each frame to check() before handing it over. The size of frame 0
// is kept and later frames are held to it, so frame 0 must come first. A failure met while taking
// a frame is stored in the object and thrown as EFrameSourceFailure; raise() turns the stored
// details into a Python exception later, with the GIL. Frame numbers of a video are shared under
// mMutex, while release() frees the reader without a lock and so must follow the last take().
CPythonFrames::CPythonFrames(const std::string& path,
                             const NVideo::VideoRange& range,
                             const BindingChecks& checks)
    : mKind(Kind::video), mPath(path), mRange(range), mChecks(checks) {
  try {
    py::gil_scoped_release unlocked;
    mReader = std::make_unique<NVideo::CVideoReader>(path, range);
  } catch (const NImage::EImageFile& e) {
    // Unwinding has already destroyed `unlocked`, so the GIL is held again when the Python error
    // is set.
    mChecks.valueError(e.what());
  }
}

// Opens nothing: a missing or unreadable file shows only when take() reaches it.
CPythonFrames::CPythonFrames(const std::vector<std::string>& paths, const BindingChecks& checks)
    : mKind(Kind::images), mPaths(paths), mChecks(checks) {}

CPythonFrames::CPythonFrames(py::object iterator, const BindingChecks& checks)
    : mKind(Kind::arrays), mIterator(std::move(iterator)), mChecks(checks) {}

CPythonFrames::~CPythonFrames() {
  // Releasing the GIL requires holding it, so the destructor must run with the GIL; without a
  // reader it is left alone.
  if (mReader) {
    py::gil_scoped_release unlocked;
    mReader.reset();
  }
}

std::size_t CPythonFrames::knownCount() const {
  if (mKind == Kind::images) return mPaths.size();
  if (mKind != Kind::video || !mReader) return 0;
  // Counted as the command counts a range (frames of the file from start,
  // every step-th, at most count), so that both plan their threads alike.
  const long long frames = mReader->info().frames;
  if (frames < mRange.start) return 0;
  // With 10 frames, start 2 and step 3 this gives (10 - 2) / 3 + 1 = 3, for frames 2, 5 and 8; a
  // count of 2 then lowers it to 2, and a count of 0 sets no limit.
  long long selected = (frames - mRange.start) / mRange.step + 1;
  if (mRange.count > 0 && mRange.count < selected) selected = mRange.count;
  return static_cast<std::size_t>(selected);
}

CPythonFrames::Taken CPythonFrames::fail(const std::string& message) {
  mFailureText = message;
  throw EFrameSourceFailure();
}

void CPythonFrames::check(std::size_t i, const CTensor<float>& frame) {
  const auto sizeText = [](int x, int y) { return std::to_string(x) + " x " + std::to_string(y); };
  const std::string name = mKind == Kind::images  ? mPaths[i]
                           : mKind == Kind::video ? mPath + ": frame " + std::to_string(number(i))
                                                  : "frame " + std::to_string(i + 1);
  if (frame.xSize() < 2 || frame.ySize() < 2)
    fail(name + ": frame of " + sizeText(frame.xSize(), frame.ySize()) +
         " pixels is smaller than 2 x 2");
  // Multiplied as long long, since 50000 x 50000 would overflow an int before the comparison.
  if (static_cast<long long>(frame.xSize()) * frame.ySize() > kMaxFlowPixels)
    fail(name + ": frame of " + sizeText(frame.xSize(), frame.ySize()) +
         " pixels is above the limit of " + std::to_string(kMaxFlowPixels) + " pixels");
  if (i == 0) {
    mXSize = frame.xSize();
    mYSize = frame.ySize();
  } else if (frame.xSize() != mXSize || frame.ySize() != mYSize) {
    const std::string first = mKind == Kind::images ? mPaths[0] + "'s " : "the first frame's ";
    fail(name + ": size " + sizeText(frame.xSize(), frame.ySize()) + " differs from " + first +
         sizeText(mXSize, mYSize) + " (W x H)");
  }
}

// Opened first, so that a missing file, a folder or a file without
// permission raise the OSError of open() as vort.read_image does.
void CPythonFrames::takeImage(std::size_t i, CTensor<float>& frame) {
  const std::string& path = mPaths[i];
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  // errno is saved at once, before fstat or close can overwrite it.
  int error = descriptor < 0 ? errno : 0;
  if (descriptor >= 0) {
    // Opening a folder read-only succeeds, so only its mode tells it from a file.
    if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
    ::close(descriptor);
  }
  if (error != 0) {
    mErrno = error;
    mFailurePath = path;
    throw EFrameSourceFailure();
  }
  try {
    NImage::readImage(path, frame);
  } catch (const NImage::EImageFile& e) {
    fail(e.what());
  }
}

// The next item of the iterator, converted as vort.flow converts a frame;
// whatever it raises is kept to be raised again.
bool CPythonFrames::takeArray(std::size_t i, CTensor<float>& frame) {
  py::gil_scoped_acquire locked;
  // Checked again because stop() may have come while this thread waited for the GIL.
  if (mStopped || !mIterator) return false;
  try {
    PyObject* item = PyIter_Next(mIterator.ptr());
    if (item == nullptr) {
      // PyIter_Next returns null both at the end and on an error; only the error indicator tells
      // them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    const py::object owned = py::reinterpret_steal<py::object>(item);
    frame = mChecks.frame(owned, "frame " + std::to_string(i + 1));
    return true;
  } catch (py::error_already_set& e) {
    // Both handlers put the error back in the interpreter, so that one fetch below serves either
    // kind and leaves no error pending on this thread.
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  }
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
  mErrorType = py::reinterpret_steal<py::object>(type);
  mErrorValue = py::reinterpret_steal<py::object>(value);
  mErrorTrace = py::reinterpret_steal<py::object>(trace);
  throw EFrameSourceFailure();
}

CPythonFrames::Taken CPythonFrames::take(std::size_t i, CTensor<float>& frame) {
  if (mStopped) return Taken::end;
  switch (mKind) {
    case Kind::video: {
      long long n = 0;
      try {
        if (!mReader || !mReader->next(n, frame)) return Taken::end;
      } catch (const NImage::EImageFile& e) {
        return fail(e.what());
      }
      // Locked only after decoding, and unlocked before check(), whose message may call number()
      // and lock the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mMutex);
      mNumbers[i] = n;
      break;
    }
    case Kind::images:
      if (i >= mPaths.size()) return Taken::end;
      takeImage(i, frame);
      break;
    case Kind::arrays:
      if (!takeArray(i, frame)) return Taken::end;
      break;
  }
  check(i, frame);
  return Taken::frame;
}

long long CPythonFrames::number(std::size_t i) {
  if (mKind != Kind::video) return static_cast<long long>(i) + 1;
  std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mNumbers.find(i);
  return found == mNumbers.end() ? 0 : found->second;
}

void CPythonFrames::forget(std::size_t i) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Erases the keys below i and keeps i itself: with 3, 4 and 5 stored, forget(5) leaves 5.
  mNumbers.erase(mNumbers.begin(), mNumbers.lower_bound(i));
}

void CPythonFrames::release() {
  mStopped = true;
  {
    py::gil_scoped_release unlocked;
    mReader.reset();
  }
  mIterator = py::object();
}

void CPythonFrames::raise() {
  if (mErrorType) {
    // PyErr_Restore takes over the three references, so the stored exception can be raised only
    // once.
    PyErr_Restore(mErrorType.release().ptr(), mErrorValue.release().ptr(),
                  mErrorTrace.release().ptr());
    throw py::error_already_set();
  }
  if (mErrno != 0) {
    // The Python call below reads errno, which other calls may have changed since the failure;
    // ENOENT becomes FileNotFoundError, for example.
    errno = mErrno;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, mFailurePath.c_str());
    throw py::error_already_set();
  }
  mChecks.valueError(mFailureText);
}
