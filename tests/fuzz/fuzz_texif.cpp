// libFuzzer target for TExif::WriteDateTimeOriginal. The first input byte picks the text, the rest is
// the file. After every call: false means the file is exactly as it was; true means the size is the
// same and the only bytes that changed are the text's 10 or 19 bytes, written over one 20-byte value
// that lies inside the file.
//
// `fuzz_texif --write-seeds DIR` writes the built fixtures as a starting corpus and exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "photo/texif.h"
#include "tests/photo/jpeg_fixture.h"

namespace {

std::string g_path;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_texif: %s\n", what);
  std::abort();
}

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == size;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteSeeds(const std::string& dir) {
  using namespace velloran::test;
  const std::string tiff = Tiff({});
  ExifBlock motorola;
  motorola.intel = false;
  ExifBlock behind03;
  behind03.precedingLong = true;
  behind03.precedingValue = 0x03000000;
  const std::string seeds[] = {
      Jpeg({ExifApp1(tiff)}),
      Jpeg({JfifApp0(), ExifApp1(tiff)}),
      Jpeg({JfifApp0(6), ExifApp1(tiff)}),
      Jpeg({JfifApp0(), Segment(0xE2, "ICC_PROFILE"), ExifApp1(tiff)}),
      Jpeg({ExifApp1(Tiff(motorola))}),
      Jpeg({ExifApp1(Tiff(behind03))}),
  };
  int i = 0;
  for (const std::string& s : seeds)
    for (const char pick : {'\0', '\1'}) {
      const std::string input = std::string(1, pick) + s;
      std::ofstream(dir + "/seed-" + std::to_string(i++), std::ios::binary) << input;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i)
    if (std::strcmp((*argv)[i], "--write-seeds") == 0) {
      WriteSeeds((*argv)[i + 1]);
      std::exit(0);
    }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-texif-XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
  g_path = pattern + "/photo.jpg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text;
  switch (data[0] & 3) {
    case 0: text = "2031:12:30 01:02:03"; break;
    case 1: text = "2031:12:30"; break;
    case 2: text = "ABCDEFGHIJKLMNOPQRS"; break;
    default: text.assign(reinterpret_cast<const char*>(data + 1), std::min<std::size_t>(size - 1, data[0] >> 2));
  }
  const std::string before(reinterpret_cast<const char*>(data + 1), size - 1);
  Check(WriteFile(g_path, data + 1, size - 1), "cannot write the input file");

  velloran::TExif exif;
  const bool written = exif.WriteDateTimeOriginal(g_path, text);
  const std::string after = ReadFile(g_path);

  Check(after.size() == before.size(), "the file size changed");
  if (!written) {
    Check(after == before, "false, but the file changed");
    return 0;
  }
  Check(text.size() == 10 || text.size() == 19, "true for a text that is no photo date");
  std::size_t first = after.size(), last = 0;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) {
      if (first == after.size()) first = i;
      last = i;
    }
  const std::size_t n = text.size();
  if (first == after.size()) {
    Check(after.find(text) != std::string::npos, "true, but the text is nowhere in the file");
    return 0;
  }
  Check(last - first < n, "true, but bytes changed beyond the text's length");
  bool placed = false;
  for (std::size_t t = last + 1 >= n ? last + 1 - n : 0; t <= first && !placed; ++t)
    placed = t + 20 <= after.size() && after.compare(t, n, text) == 0;
  Check(placed, "true, but the changed bytes are not the text over a 20-byte value in the file");
  return 0;
}
