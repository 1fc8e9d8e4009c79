// The frame reader (PNG, JPEG, PPM by content) and the writers of the vort
// command. Fixture files are made here with libpng and libjpeg, sample by
// sample, so the expected tensor is known without the reader.
#include "vort/Image.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../src/image/decoders.h"
#include "../tests/imageFiles.h"
#include "fileTesting.h"
#include "testing.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/Exceptions.h"

namespace {

using NImageFiles::JpegPicture;
using NImageFiles::PngPicture;

CTensor<float> decode(const std::string& bytes, const std::string& name = "frame") {
  CTensor<float> image;
  NImage::decodeImage(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), name,
                      image);
  return image;
}

// The reason decoding fails with, or "" when it succeeds.
std::string failure(const std::string& bytes) {
  try {
    decode(bytes, "f.img");
  } catch (const NImage::EImageFile& e) {
    EXPECT_EQ(e.path(), "f.img");
    EXPECT_EQ(std::string(e.what()), "f.img: " + e.reason());
    return e.reason();
  }
  return "";
}

::testing::AssertionResult sameTensor(const CTensor<float>& expected,
                                      const CTensor<float>& actual) {
  if (expected.xSize() != actual.xSize() || expected.ySize() != actual.ySize() ||
      expected.zSize() != actual.zSize())
    return ::testing::AssertionFailure()
           << "size " << actual.xSize() << "x" << actual.ySize() << "x" << actual.zSize()
           << ", expected " << expected.xSize() << "x" << expected.ySize() << "x"
           << expected.zSize();
  for (int z = 0; z < expected.zSize(); ++z)
    for (int y = 0; y < expected.ySize(); ++y)
      for (int x = 0; x < expected.xSize(); ++x)
        if (!sameBits(expected(x, y, z), actual(x, y, z)))
          return ::testing::AssertionFailure()
                 << "at x=" << x << " y=" << y << " plane " << z << ": " << actual(x, y, z)
                 << ", expected " << expected(x, y, z);
  return ::testing::AssertionSuccess();
}

// A 5 x 3 PNG whose pixel k has the samples `sample(k, channel)`.
template <class Sample>
PngPicture pngOf(int colourType, int bitDepth, Sample sample) {
  PngPicture picture;
  picture.width = 5;
  picture.height = 3;
  picture.colourType = colourType;
  picture.bitDepth = bitDepth;
  const int channels = NImageFiles::detail::channelsOf(colourType);
  for (int k = 0; k < 15; ++k)
    for (int c = 0; c < channels; ++c) picture.samples.push_back(sample(k, c));
  return picture;
}

// The tensor of 5 x 3 pixels whose plane c at pixel k is value(k, c).
template <class Value>
CTensor<float> tensorOf(Value value) {
  CTensor<float> t(5, 3, 3);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 15; ++k) t(k % 5, k / 5, c) = static_cast<float>(value(k, c));
  return t;
}

std::string ppmOf(const std::string& header, const std::string& samples) {
  return header + samples;
}

std::string bytesOf(int count, int start) {
  std::string s;
  for (int i = 0; i < count; ++i) s += static_cast<char>((start + 37 * i) & 0xFF);
  return s;
}

}  // namespace

TEST(ImageReader, pngColourTypesAndDepthsGiveTheirSamples) {
  auto rgb = [](int k, int c) { return (k * 17 + c * 80) % 256; };
  auto grey = [](int k, int) { return (k * 17) % 256; };
  // 16-bit samples spread over the range, with values at the rounding edges:
  // 257 k maps to k, 32767 to 127 (127.998 below the half), 32896 to 128.
  const unsigned wide[] = {0,     1,     128,  129,   257,   32767, 32768, 32896,
                           65534, 65535, 1000, 20000, 40000, 50000, 60000};
  auto wide16 = [&](int k, int c) { return wide[(k + 5 * c) % 15]; };
  auto reduced = [&](int k, int c) { return (wide16(k, c) * 255 + 32767) / 65535; };
  struct Case {
    const char* name;
    PngPicture picture;
    CTensor<float> expected;
  };
  const std::vector<Case> cases = {
      {"rgb8", pngOf(PNG_COLOR_TYPE_RGB, 8, rgb), tensorOf(rgb)},
      {"rgba8 drops alpha",
       pngOf(PNG_COLOR_TYPE_RGB_ALPHA, 8, [&](int k, int c) { return c == 3 ? 0 : rgb(k, c); }),
       tensorOf(rgb)},
      {"grey8 on three planes", pngOf(PNG_COLOR_TYPE_GRAY, 8, grey), tensorOf(grey)},
      {"grey+alpha8",
       pngOf(PNG_COLOR_TYPE_GRAY_ALPHA, 8, [&](int k, int c) { return c == 1 ? 7 : grey(k, c); }),
       tensorOf(grey)},
      {"rgb16 rounded", pngOf(PNG_COLOR_TYPE_RGB, 16, wide16), tensorOf(reduced)},
      {"rgba16",
       pngOf(PNG_COLOR_TYPE_RGB_ALPHA, 16,
             [&](int k, int c) { return c == 3 ? 65535u : wide16(k, c); }),
       tensorOf(reduced)},
      {"grey16", pngOf(PNG_COLOR_TYPE_GRAY, 16, [&](int k, int) { return wide16(k, 0); }),
       tensorOf([&](int k, int) { return reduced(k, 0); })},
      {"grey1 scaled", pngOf(PNG_COLOR_TYPE_GRAY, 1, [](int k, int) { return k % 2; }),
       tensorOf([](int k, int) { return k % 2 * 255; })},
      {"grey4 scaled", pngOf(PNG_COLOR_TYPE_GRAY, 4, [](int k, int) { return k; }),
       tensorOf([](int k, int) { return k * 17; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameTensor(c.expected, decode(NImageFiles::encodePNG(c.picture))));
    PngPicture interlaced = c.picture;
    interlaced.interlaced = true;
    EXPECT_TRUE(sameTensor(c.expected, decode(NImageFiles::encodePNG(interlaced))));
  }
}

// Palette entries expanded; transparency (tRNS) is dropped with the alpha.
TEST(ImageReader, palettePngExpandsEntries) {
  for (int depth : {2, 4, 8}) {
    SCOPED_TRACE(depth);
    PngPicture picture = pngOf(PNG_COLOR_TYPE_PALETTE, depth, [](int k, int) { return k % 4; });
    picture.palette = {{10, 20, 30}, {200, 0, 1}, {0, 255, 128}, {99, 98, 97}};
    picture.paletteAlpha = {0, 128};
    const png_color* p = picture.palette.data();
    const CTensor<float> expected = tensorOf([&](int k, int c) {
      const png_color& e = p[k % 4];
      return c == 0 ? e.red : c == 1 ? e.green : e.blue;
    });
    EXPECT_TRUE(sameTensor(expected, decode(NImageFiles::encodePNG(picture))));
  }
}

// The same RGB bytes as PNG and as PPM (classic and netpbm layouts, and a
// 16-bit PPM of the bytes times 257) give identical tensors.
TEST(ImageReader, pngAndPpmOfTheSamePixelsAreIdentical) {
  auto rgb = [](int k, int c) { return (k * 29 + c * 91 + 3) % 256; };
  std::string raw, wide;
  for (int k = 0; k < 15; ++k)
    for (int c = 0; c < 3; ++c) {
      raw += static_cast<char>(rgb(k, c));
      wide += static_cast<char>(rgb(k, c) * 257 >> 8);
      wide += static_cast<char>(rgb(k, c) * 257 & 0xFF);
    }
  const CTensor<float> png = decode(NImageFiles::encodePNG(pngOf(PNG_COLOR_TYPE_RGB, 8, rgb)));
  EXPECT_TRUE(sameTensor(png, decode(ppmOf("P6\n5 3\n255\n", raw))));
  EXPECT_TRUE(sameTensor(png, decode(ppmOf("P6 5 3 255\n", raw))));
  EXPECT_TRUE(sameTensor(png, decode(ppmOf("P6\n5 3\n65535\n", wide))));
}

// Every header layout the classic reader accepts gives its tensor exactly
// (samples unscaled, whatever the maximum value up to 255).
TEST(ImageReader, ppmAcceptedByTheClassicReaderGivesItsTensor) {
  const std::string data = bytesOf(18, 11);
  const char* const headers[] = {
      "P6\n3 2\n255\n",
      "P6 \n3 2 \n255\n",
      "P6 trailing words\n# one\n# two\n\n\n3 2\n255\n",
      "junk before P6\n3 \t2 rest of line\n \t255 rest\n",
      "P6\n3 2\n15\n",
      "P6\n3 2\n0\n",
  };
  const std::string dir = scratchDir();
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    writeBytes(dir + "f.ppm", header + data);
    CTensor<float> classic;
    classic.readFromPPM((dir + "f.ppm").c_str());
    EXPECT_TRUE(sameTensor(classic, decode(header + data)));
    CTensor<float> read;
    NImage::readImage(dir + "f.ppm", read);
    EXPECT_TRUE(sameTensor(classic, read));
  }
}

TEST(ImageReader, ppmFollowsTheNetpbmHeaderGrammar) {
  const std::string rgb = bytesOf(18, 5);
  CTensor<float> expected;
  const std::string dir = scratchDir();
  writeBytes(dir + "f.ppm", "P6\n3 2\n255\n" + rgb);
  expected.readFromPPM((dir + "f.ppm").c_str());
  const char* const headers[] = {"P6 3 2 255\n", "P6\t3\r2\f255 ", "P6#c\n3#c\n2 #c\n255\n",
                                 "P6 3 2 255#comment\n"};
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    EXPECT_TRUE(sameTensor(expected, decode(header + rgb)));
  }
  // P5: one grey sample copied to three planes.
  const std::string grey = bytesOf(6, 40);
  const CTensor<float> p5 = decode("P5 3 2 255\n" + grey);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(p5(k % 3, k / 3, c), static_cast<float>(static_cast<unsigned char>(grey[k])));
  // Two-byte samples, most significant first: (v * 255 + m / 2) / m.
  const std::string twoBytes("\x00\x00\x01\xF4\x03\xE8\x00\x02\x00\x01\x01\xF3", 12);
  const CTensor<float> wide = decode("P5 6 1 1000\n" + twoBytes);
  const float scaled[] = {0,
                          (500 * 255 + 500) / 1000,
                          255,
                          (2 * 255 + 500) / 1000,
                          (255 + 500) / 1000,
                          (499 * 255 + 500) / 1000};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(wide(x, 0, 2), scaled[x]) << "x=" << x;
}

TEST(ImageReader, jpegDecodesBaselineProgressiveAndGrey) {
  for (int components : {1, 3})
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(std::to_string(components) + (progressive ? " progressive" : " baseline"));
      JpegPicture picture;
      picture.width = 32;
      picture.height = 24;
      picture.components = components;
      picture.progressive = progressive;
      picture.samples = NImageFiles::smoothSamples(32, 24, components);
      const CTensor<float> image = decode(NImageFiles::encodeJPEG(picture));
      ASSERT_EQ(image.xSize(), 32);
      ASSERT_EQ(image.ySize(), 24);
      ASSERT_EQ(image.zSize(), 3);
      // Quality 95 of a smooth ramp: within a few grey levels of the source
      // (measured: at most 4, chroma subsampling included).
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x)
          for (int c = 0; c < 3; ++c) {
            const int source =
                picture.samples[(y * 32 + x) * components + (components == 3 ? c : 0)];
            EXPECT_NEAR(image(x, y, c), source, 6.0) << "x=" << x << " y=" << y << " c=" << c;
          }
      if (components == 1) {
        for (int k = 0; k < 32 * 24; ++k) ASSERT_EQ(image.data()[k], image.data()[2 * 32 * 24 + k]);
      }
    }
}

// Damaged files are errors with a reason; never a picture filled in.
TEST(ImageReader, damagedFilesAreRefusedWithTheirReason) {
  JpegPicture jpegPicture;
  jpegPicture.width = 32;
  jpegPicture.height = 24;
  jpegPicture.samples = NImageFiles::smoothSamples(32, 24, 3);
  const std::string jpeg = NImageFiles::encodeJPEG(jpegPicture);
  jpegPicture.progressive = true;
  const std::string progressive = NImageFiles::encodeJPEG(jpegPicture);
  const std::string png = NImageFiles::encodePNG(
      pngOf(PNG_COLOR_TYPE_RGB, 8, [](int k, int c) { return (k * 40 + c) % 256; }));
  std::string badCrc = png;
  badCrc[png.find("IDAT") + 6] ^= 0x55;  // a data byte; the chunk's CRC no longer fits
  std::string badJpeg = jpeg;
  for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 40; ++i) badJpeg[i] = '\xFF';
  // PNG headers promising 60000 x 60000 pixels (beyond 2^31 samples),
  // 12000 x 12000 (beyond the flow's pixel limit) and 10000 x 10000 (more than
  // a file of a few dozen bytes can hold); the header's checksum is made to
  // fit, so only the size is wrong.
  PngPicture tiny = pngOf(PNG_COLOR_TYPE_GRAY, 8, [](int, int) { return 0; });
  const std::string tinyPng = NImageFiles::encodePNG(tiny);
  auto pngOfSize = [&](const char* size) {
    std::string bytes = tinyPng;
    bytes.replace(16, 8, std::string(size, 8));
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(&bytes[12]), 17);
    for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
    return bytes;
  };
  const std::string pngHuge = pngOfSize("\x00\x00\xEA\x60\x00\x00\xEA\x60");
  const std::string pngBeyondLimit = pngOfSize("\x00\x00\x2E\xE0\x00\x00\x2E\xE0");
  const std::string pngBomb = pngOfSize("\x00\x00\x27\x10\x00\x00\x27\x10");
  // JPEG frame headers (SOF) promising 12000 x 12000 and 10000 x 10000 pixels.
  auto jpegOfSize = [&](const char* size) {
    std::string bytes = jpeg;
    bytes.replace(bytes.find("\xFF\xC0") + 5, 4, std::string(size, 4));
    return bytes;
  };
  const std::string jpegBeyondLimit = jpegOfSize("\x2E\xE0\x2E\xE0");
  const std::string jpegBomb = jpegOfSize("\x27\x10\x27\x10");

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // start of the expected reason
  };
  const Case cases[] = {
      {"empty", "", "empty file"},
      {"text", "hello, world\n", "not a PNG, JPEG or PPM image"},
      {"ascii ppm", "P3\n1 1\n255\n0 0 0\n", "netpbm format P3 is not supported"},
      {"short ppm", "P6\n4 4\n255\n" + bytesOf(47, 0), "truncated PPM data (47 of 48 bytes"},
      {"short 16-bit ppm", "P6 2 1 65535\n" + bytesOf(11, 0), "truncated PPM data (11 of 12"},
      {"ppm sample above maximum", std::string("P5 1 1 300\n\x01\x2D", 13),
       "PPM sample 301 is above the maximum value 300"},
      {"ppm size beyond 2^31 samples", "P6 50000 50000 255\n", "size 50000 x 50000 is too large"},
      {"ppm without height", "P6 4\n", "PPM header ends before the height"},
      {"png signature only", png.substr(0, 8), "truncated PNG data"},
      {"png signature cut", png.substr(0, 5), "truncated PNG data"},
      {"png cut in the data", png.substr(0, png.size() - 30), "truncated PNG data"},
      {"png without end chunk", png.substr(0, png.size() - 12), "truncated PNG data"},
      {"png bad crc", badCrc, "corrupt PNG data ("},
      {"png beyond 2^31 samples", pngHuge, "size 60000 x 60000 is too large"},
      {"png beyond the pixel limit", pngBeyondLimit,
       "frame of 12000 x 12000 pixels is above the limit of 143165576 pixels"},
      {"png bomb", pngBomb, "PNG header promises 10000 x 10000 pixels, more than"},
      {"jpeg cut", jpeg.substr(0, jpeg.size() / 2), "truncated JPEG data"},
      {"progressive jpeg cut", progressive.substr(0, progressive.size() * 2 / 3),
       "truncated JPEG data"},
      {"jpeg corrupt", badJpeg, "corrupt JPEG data ("},
      {"jpeg beyond the pixel limit", jpegBeyondLimit,
       "frame of 12000 x 12000 pixels is above the limit of 143165576 pixels"},
      {"jpeg bomb", jpegBomb, "JPEG header promises 10000 x 10000 pixels, more than"},
      {"ppm beyond the pixel limit", "P5 12000 12000 255\n",
       "frame of 12000 x 12000 pixels is above the limit of 143165576 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = failure(c.bytes);
    EXPECT_EQ(reason.compare(0, std::strlen(c.reason), c.reason), 0) << reason;
  }
}

TEST(ImageReader, filesFoldersAndPipes) {
  const std::string dir = scratchDir();
  const std::string png = NImageFiles::encodePNG(
      pngOf(PNG_COLOR_TYPE_RGB, 8, [](int k, int c) { return (k * 40 + c) % 256; }));
  const CTensor<float> expected = decode(png);
  CTensor<float> image(2, 2, 1, 7.0f);
  auto reasonFor = [&](const std::string& path) -> std::string {
    try {
      NImage::readImage(path, image);
    } catch (const NImage::EImageFile& e) {
      EXPECT_EQ(e.path(), path);
      return e.reason();
    }
    return "";
  };
  EXPECT_EQ(reasonFor(dir + "missing.png"), "No such file or directory");
  EXPECT_EQ(reasonFor(dir), "is a folder, not an image");
  writeBytes(dir + "cut.png", png.substr(0, png.size() / 2));
  EXPECT_EQ(reasonFor(dir + "cut.png"), "truncated PNG data");
  // A failed read leaves the tensor as it was.
  EXPECT_EQ(image.xSize(), 2);
  EXPECT_EQ(image(1, 1, 0), 7.0f);
  // The reader picks the decoder by content: a PNG named .jpg reads as PNG.
  writeBytes(dir + "named.jpg", png);
  EXPECT_EQ(reasonFor(dir + "named.jpg"), "");
  EXPECT_TRUE(sameTensor(expected, image));
  withPipe(dir + "pipe", png, [&] {
    CTensor<float> piped;
    NImage::readImage(dir + "pipe", piped);
    EXPECT_TRUE(sameTensor(expected, piped));
  });
  withPipe(dir + "cutPipe", png.substr(0, png.size() - 20),
           [&] { EXPECT_EQ(reasonFor(dir + "cutPipe"), "truncated PNG data"); });
}

// The writers: PPM and .flo byte for byte as the classic writers; PNG read
// back as the bytes the PPM writer stores.
TEST(ImageWriters, matchTheClassicWritersAndReadBack) {
  const std::string dir = scratchDir();
  CTensor<float> picture(7, 4, 3);
  for (int i = 0; i < picture.size(); ++i)
    picture.data()[i] = static_cast<float>(i * 9 % 300) - 20.5f;  // beyond 0..255 as well
  ASSERT_TRUE(captureCerr([&] { picture.writeToPPM((dir + "classic.ppm").c_str()); }).empty());
  NImage::writePPM(picture, dir + "new.ppm");
  EXPECT_EQ(readBytes(dir + "new.ppm"), readBytes(dir + "classic.ppm"));
  NImage::writePNG(picture, dir + "new.png");
  CTensor<float> fromPng, fromPpm;
  NImage::readImage(dir + "new.png", fromPng);
  NImage::readImage(dir + "classic.ppm", fromPpm);
  EXPECT_TRUE(sameTensor(fromPpm, fromPng));

  CTensor<float> flow(5, 3, 2);
  for (int i = 0; i < flow.size(); ++i) flow.data()[i] = static_cast<float>(i) * -0.37f;
  captureCout([&] { COpticFlow::writeMiddlebury(flow, (dir + "classic.flo").c_str()); });
  NImage::writeFlow(flow, dir + "new.flo");
  EXPECT_EQ(readBytes(dir + "new.flo"), readBytes(dir + "classic.flo"));

  try {
    NImage::writePNG(picture, dir + "missing/x.png");
    ADD_FAILURE() << "no exception";
  } catch (const NImage::EImageFile& e) {
    EXPECT_EQ(std::string(e.what()), dir + "missing/x.png: No such file or directory");
  }
}

// The fuzz seeds and any input the image fuzzer once failed on: each decodes
// to a consistent frame or is refused with a reason.
TEST(ImageReader, fuzzCorpusDecodesOrIsRefused) {
  const std::string corpus = std::string(VORT_SOURCE_DIR) + "/fuzz/corpus/image";
  std::vector<std::string> files;
  if (DIR* d = opendir(corpus.c_str())) {
    while (dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') files.push_back(corpus + "/" + entry->d_name);
    closedir(d);
  }
  ASSERT_FALSE(files.empty());
  int decoded = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    CTensor<float> image;
    try {
      NImage::readImage(path, image);
      ++decoded;
      EXPECT_EQ(image.zSize(), 3);
      for (int i = 0; i < image.size(); ++i)
        ASSERT_TRUE(image.data()[i] >= 0.0f && image.data()[i] <= 255.0f);
    } catch (const NImage::EImageFile& e) {
      EXPECT_FALSE(e.reason().empty());
    }
  }
  EXPECT_GT(decoded, 0);
}

namespace {

// Runs `body` in a child process and returns its exit status (-1 when it was
// killed by a signal). The child reports through its status only.
template <class Body>
int inChild(Body body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the calling process from now on: mmap of a file fails with EACCES;
// anonymous mappings (the allocator's) still work. False where seccomp
// filters are not available.
bool forbidFileMappings() {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The flags argument, low 32 bits (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_ANONYMOUS, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

}  // namespace

// A mapped frame cut short while it is decoded ends the process with SIGBUS;
// frames are read into memory instead, so a file that shrinks between fstat
// and the read is an ordinary "truncated" error. Shown in two steps: every
// format reads with file mappings forbidden, and the read of a file shorter
// than fstat said gives the bytes there are.
TEST(ImageReader, framesAreReadNotMappedSoAShrunkFileIsTruncated) {
  const std::string dir = scratchDir();
  const std::string png = NImageFiles::encodePNG(
      pngOf(PNG_COLOR_TYPE_RGB, 8, [](int k, int c) { return (k * 40 + c) % 256; }));
  JpegPicture jpegPicture;
  jpegPicture.width = 16;
  jpegPicture.height = 8;
  jpegPicture.samples = NImageFiles::smoothSamples(16, 8, 3);
  writeBytes(dir + "f.png", png);
  writeBytes(dir + "f.jpg", NImageFiles::encodeJPEG(jpegPicture));
  writeBytes(dir + "f.ppm", "P6\n2 2\n255\n" + bytesOf(12, 5));
  const int status = inChild([&] {
    if (!forbidFileMappings()) return 3;
    for (const char* name : {"f.png", "f.jpg", "f.ppm"}) {
      CTensor<float> image;
      try {
        NImage::readImage(dir + name, image);
      } catch (const NImage::EImageFile& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
    }
    return 0;
  });
  if (status == 3) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(status, 0) << "a frame could not be read without mapping it";

  // The file is cut to half after fstat gave its full size.
  const int fd = open((dir + "f.png").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(truncate((dir + "f.png").c_str(), static_cast<off_t>(png.size() / 2)), 0);
  const std::vector<unsigned char> bytes = NImage::readFileBytes(fd, png.size(), "f.png");
  close(fd);
  EXPECT_EQ(bytes.size(), png.size() / 2);
  EXPECT_EQ(failure(std::string(bytes.begin(), bytes.end())), "truncated PNG data");
}

// A PNG of 12000 x 12000 black pixels compresses to about 140 KB; it is
// refused from its header, before the 1.7 GB its tensor would take: under an
// address-space limit of 256 MB more than the process has, the reason is the
// size line, not a failed allocation. (AddressSanitizer reserves terabytes of
// address space, so there the limit is left out.)
TEST(ImageReader, pngBeyondThePixelLimitIsRefusedBeforeDecoding) {
  const std::string dir = scratchDir();
  const int side = 12000;
  {
    std::FILE* file = std::fopen((dir + "big.png").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, file);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<png_byte> row(side, 0);
    for (int y = 0; y < side; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
  }
  EXPECT_LT(std::filesystem::file_size(dir + "big.png"), 200000u);
  const std::string expected =
      "frame of 12000 x 12000 pixels is above the limit of 143165576 pixels";
  const int status = inChild([&] {
#if !defined(__SANITIZE_ADDRESS__)
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) return 3;
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(256) << 20);
    const rlimit space = {limit, limit};
    if (setrlimit(RLIMIT_AS, &space) != 0) return 3;
#endif
    try {
      CTensor<float> image;
      NImage::readImage(dir + "big.png", image);
    } catch (const NImage::EImageFile& e) {
      return e.reason() == expected ? 0 : 1;
    } catch (...) {
      return 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0) << "1: another reason or none, 2: out of memory, -1: a signal";
}

// Stored blocks, 8 x 8 pixels each, of a 32 x 16 picture:  A B C D
//                                                           E F G H
// and the blocks as displayed for each orientation, row by row from the top.
// clang-format off
struct OrientationCase { int orientation; std::vector<std::string> rows; };
const OrientationCase kOrientations[] = {
    {1, {"ABCD", "EFGH"}},             {2, {"DCBA", "HGFE"}},   // as stored; mirrored
    {3, {"HGFE", "DCBA"}},             {4, {"EFGH", "ABCD"}},   // turned 180; flipped
    {5, {"AE", "BF", "CG", "DH"}},     {6, {"EA", "FB", "GC", "HD"}},   // transposed; 90 clockwise
    {7, {"HD", "GC", "FB", "EA"}},     {8, {"DH", "CG", "BF", "AE"}}};  // transverse; 90 counter
// clang-format on

TEST(ImageReader, exifOrientationTurnsJpegAndPngUpright) {
  auto grey = [](char block) { return 20 + 30 * (block - 'A'); };
  const char* const stored[2] = {"ABCD", "EFGH"};
  PngPicture png;
  png.width = 32;
  png.height = 16;
  png.colourType = PNG_COLOR_TYPE_RGB;
  JpegPicture jpeg;
  jpeg.width = 32;
  jpeg.height = 16;
  jpeg.components = 1;
  jpeg.quality = 100;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const int value = grey(stored[y / 8][x / 8]);
      jpeg.samples.push_back(static_cast<unsigned char>(value));
      for (int c = 0; c < 3; ++c) png.samples.push_back(static_cast<unsigned>(value + c));
    }
  for (const OrientationCase& o : kOrientations)
    for (bool bigEndian : {false, true})
      for (bool isPng : {true, false}) {
        SCOPED_TRACE(std::string(isPng ? "PNG" : "JPEG") + " orientation " +
                     std::to_string(o.orientation) + (bigEndian ? " MM" : " II"));
        png.exif = jpeg.exif = NImageFiles::exifBlock(o.orientation, bigEndian);
        const CTensor<float> image =
            decode(isPng ? NImageFiles::encodePNG(png) : NImageFiles::encodeJPEG(jpeg));
        const int width = static_cast<int>(o.rows[0].size()) * 8;
        const int height = static_cast<int>(o.rows.size()) * 8;
        ASSERT_EQ(image.xSize(), width);
        ASSERT_EQ(image.ySize(), height);
        // Lossless PNG exactly (plane c is value + c); JPEG within 2 of the block's grey.
        for (int c = 0; c < 3; ++c)
          for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
              const float expected =
                  static_cast<float>(grey(o.rows[y / 8][x / 8]) + (isPng ? c : 0));
              ASSERT_NEAR(image(x, y, c), expected, isPng ? 0.0 : 2.0)
                  << "x=" << x << " y=" << y << " plane " << c;
            }
      }
}

// The orientation comes out of any bytes as 1 (as stored) unless the block is
// well formed: every offset, count and the tag's type and value are checked.
TEST(ExifOrientation, malformedBlocksLeaveThePictureAsStored) {
  const std::string le = NImageFiles::exifBlock(6, false), be = NImageFiles::exifBlock(6, true);
  auto with = [](std::string bytes, std::size_t at, const std::string& patch) {
    return bytes.replace(at, patch.size(), patch);
  };
  // Offsets in the little-endian block: IFD0 at 8, its count at 8, the
  // orientation entry at 22 (type at 24, count at 26, value at 30).
  struct Case {
    const char* name;
    std::string bytes;
    int orientation;
  };
  const Case cases[] = {
      {"little-endian", le, 6},
      {"big-endian", be, 6},
      {"empty", "", 1},
      {"header only", le.substr(0, 8), 1},
      {"cut inside the orientation entry", le.substr(0, 30), 1},
      {"no byte-order mark", with(le, 0, "IM"), 1},
      {"magic not 42", with(le, 2, std::string("\x2B\x00", 2)), 1},
      {"directory beyond the end", with(le, 4, std::string("\xF0\x00\x00\x00", 4)), 1},
      {"directory at 2^32 - 1", with(le, 4, std::string("\xFF\xFF\xFF\xFF", 4)), 1},
      {"entry count beyond the end", with(with(le, 8, std::string("\xFF\xFF", 2)), 22, "xx"), 1},
      {"tag of type LONG", with(le, 24, std::string("\x04\x00", 2)), 1},
      {"tag with two values", with(le, 26, std::string("\x02\x00\x00\x00", 4)), 1},
      {"value 0", with(le, 30, std::string("\x00\x00", 2)), 1},
      {"value 9", with(le, 30, std::string("\x09\x00", 2)), 1},
      {"value 8", with(le, 30, std::string("\x08\x00", 2)), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NImage::exifOrientation(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                      c.bytes.size()),
              c.orientation);
  }
}
