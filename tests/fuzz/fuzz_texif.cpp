// libFuzzer target for TExif::WriteDateTimeOriginal. The first input byte picks the text, the rest
// is the file. After every call: false means the file is exactly as it was; true means the size is
// the same and the only bytes that changed are the text's 10 or 19 bytes, written over the 20-byte
// value of a DateTimeOriginal entry (03 90 02 00 14 00 00 00 and its offset) of the first Exif APP1
// segment, entry and value both inside that segment and the segment inside the file. The segment
// and the entries are found here by code of the fuzzer's own, not by the code under test.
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

struct ExifSpan {
  std::size_t tiff = 0, end = 0;
};

// The first APP1 segment with "Exif\0\0", by the JPEG marker rules (fill bytes allowed).
bool FirstExifSegment(const std::string& f, ExifSpan* out) {
  std::size_t pos = 2;
  while (pos + 4 <= f.size() && static_cast<unsigned char>(f[pos]) == 0xFF) {
    const unsigned char marker = f[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;
    const std::size_t length =
        static_cast<unsigned char>(f[pos + 2]) * 256u + static_cast<unsigned char>(f[pos + 3]);
    if (marker == 0xE1 && f.compare(pos + 4, 6, std::string("Exif\0\0", 6)) == 0) {
      *out = {pos + 10, pos + 2 + length};
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

// True when the original file has a DateTimeOriginal entry in the segment whose value starts at t.
bool IsDateTimeOriginalValue(const std::string& f, const ExifSpan& s, std::size_t t) {
  static const std::string pattern("\x03\x90\x02\x00\x14\x00\x00\x00", 8);
  if (s.end > f.size() || f.compare(s.tiff, 4, "II*\0", 4) != 0) return false;
  if (t + 20 > s.end) return false;
  for (std::size_t e = f.find(pattern, s.tiff); e != std::string::npos && e + 12 <= s.end;
       e = f.find(pattern, e + 1)) {
    std::uint64_t offset = 0;
    for (int k = 3; k >= 0; --k) offset = offset * 256 + static_cast<unsigned char>(f[e + 8 + k]);
    if (s.tiff + offset == t) return true;
  }
  return false;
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
    case 0:
      text = "2031:12:30 01:02:03";
      break;
    case 1:
      text = "2031:12:30";
      break;
    case 2:
      text = "ABCDEFGHIJKLMNOPQRS";
      break;
    default:
      text.assign(reinterpret_cast<const char*>(data + 1),
                  std::min<std::size_t>(size - 1, data[0] >> 2));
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
  ExifSpan segment;
  Check(FirstExifSegment(before, &segment), "true, but the file has no Exif APP1 segment");
  if (first == after.size()) return 0;  // the value already held the text
  Check(last - first < n, "true, but bytes changed beyond the text's length");
  bool placed = false;
  for (std::size_t t = last + 1 >= n ? last + 1 - n : 0; t <= first && !placed; ++t)
    placed = after.compare(t, n, text) == 0 && IsDateTimeOriginalValue(before, segment, t);
  Check(placed, "true, but the changed bytes are not the text over a DateTimeOriginal value");
  return 0;
}
