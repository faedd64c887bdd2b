// libFuzzer target for TExif::WriteDateTimeOriginal. The first input byte picks the text, the rest
// is the file. After every call: false means the file is exactly as it was; true means the file is
// exactly what it was with the text's 10 or 19 bytes written over every value of the main image's
// DateTimeOriginal, and nothing else: the entries 0x9003 of IFD0 and of the Exif IFD that IFD0
// points at, in the first Exif segment (APP1, or APP0 at file position 2), in either byte order;
// each ASCII of count 20 or 19, entry and value inside that segment and the segment inside the
// file. The segment, the directories and the entries are found here by code of the fuzzer's own,
// not by the code under test.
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
#include <vector>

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

// The first APP1 segment with "Exif\0\0", or an APP0 one as the first segment, by the JPEG marker
// rules (fill bytes allowed).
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
    if ((marker == 0xE1 || (marker == 0xE0 && pos == 2)) &&
        f.compare(pos + 4, 6, std::string("Exif\0\0", 6)) == 0) {
      *out = {pos + 10, pos + 2 + length};
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

// Numbers of the original file at a position in the block's byte order, 0 past its end.
std::uint64_t Number(const std::string& f, bool motorola, std::uint64_t at, int bytes) {
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) {
    const std::uint64_t i = motorola ? at + k : at + bytes - 1 - k;
    v = v * 256 + (i < f.size() ? static_cast<unsigned char>(f[i]) : 0);
  }
  return v;
}

// The file positions of the values of every DateTimeOriginal entry of IFD0 and of the Exif IFD
// that the first 0x8769 entry of IFD0 points at; false when the segment has no TIFF header or an
// entry's value is not one the text may be written over (not ASCII of count 19 or 20, or not
// inside the segment).
bool MainValues(const std::string& f, const ExifSpan& s, std::vector<std::uint64_t>* out) {
  if (s.end > f.size() || s.tiff + 8 > s.end) return false;
  bool motorola;
  if (f.compare(s.tiff, 4, "II*\0", 4) == 0) {
    motorola = false;
  } else if (f.compare(s.tiff, 4, "MM\0*", 4) == 0) {
    motorola = true;
  } else {
    return false;
  }
  auto n = [&](std::uint64_t at, int bytes) { return Number(f, motorola, at, bytes); };
  // Entry positions of the directory at offset o from the TIFF header, all inside the segment.
  auto entries = [&](std::uint64_t o) {
    std::vector<std::uint64_t> list;
    const std::uint64_t dir = s.tiff + o;
    if (dir + 2 > s.end) return list;
    const std::uint64_t count = n(dir, 2);
    for (std::uint64_t k = 0; k < count && dir + 2 + 12 * (k + 1) <= s.end; ++k)
      list.push_back(dir + 2 + 12 * k);
    return list;
  };
  std::vector<std::uint64_t> dirEntries = entries(n(s.tiff + 4, 4));
  for (const std::uint64_t e : std::vector<std::uint64_t>(dirEntries))
    if (n(e, 2) == 0x8769) {
      for (const std::uint64_t x : entries(n(e + 8, 4))) dirEntries.push_back(x);
      break;
    }
  for (const std::uint64_t e : dirEntries) {
    if (n(e, 2) != 0x9003) continue;
    const std::uint64_t count = n(e + 4, 4), at = s.tiff + n(e + 8, 4);
    if (n(e + 2, 2) != 2 || (count != 20 && count != 19) || at + count > s.end) return false;
    out->push_back(at);
  }
  return true;
}

void WriteSeeds(const std::string& dir) {
  using namespace velloran::test;
  const std::string tiff = Tiff({});
  ExifBlock motorola;
  motorola.intel = false;
  ExifBlock copies;
  copies.ifd0Copy = true;
  ExifBlock motorolaCopies = copies;
  motorolaCopies.intel = false;
  const std::string xmp =
      Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  ExifBlock behind03;
  behind03.precedingLong = true;
  behind03.precedingValue = 0x03000000;
  const LayeredBlock thumbnailOnly = WithThumbnail(OriginalIn::nowhere);
  const LayeredBlock inExifIfd = WithThumbnail(OriginalIn::exifIfd);
  const LayeredBlock inIfd0 = WithThumbnail(OriginalIn::ifd0);
  const LayeredBlock inIfd1 = WithThumbnail(OriginalIn::ifd1);
  std::string padded = tiff;  // limit 52: the scan window ends inside the Exif IFD
  padded.resize(0x3400 - 2 - 6, '\0');
  const std::string seeds[] = {
      Jpeg({ExifApp1(padded)}),
      Jpeg({ExifApp1(LayeredTiff(thumbnailOnly))}),
      Jpeg({ExifApp1(LayeredTiff(inExifIfd))}),
      Jpeg({ExifApp1(LayeredTiff(inIfd0))}),
      Jpeg({ExifApp1(LayeredTiff(inIfd1))}),
      Jpeg({Segment(0xE0, std::string("Exif\0\0", 6) + tiff)}),
      Jpeg({ExifApp1(tiff)}),
      Jpeg({JfifApp0(), ExifApp1(tiff)}),
      Jpeg({JfifApp0(6), ExifApp1(tiff)}),
      Jpeg({JfifApp0(), Segment(0xE2, "ICC_PROFILE"), ExifApp1(tiff)}),
      Jpeg({ExifApp1(Tiff(motorola))}),
      Jpeg({ExifApp1(Tiff(copies))}),
      Jpeg({ExifApp1(Tiff(motorolaCopies))}),
      Jpeg({xmp, ExifApp1(Tiff(motorola))}),
      Jpeg({ExifApp1(LayeredTiff(WithThumbnail(OriginalIn::exifIfd, false)))}),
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
  ExifSpan segment;
  Check(FirstExifSegment(before, &segment), "true, but the file has no Exif segment");
  std::vector<std::uint64_t> values;
  Check(MainValues(before, segment, &values), "true, but a DateTimeOriginal could not take the text");
  Check(!values.empty(), "true, but the main image has no DateTimeOriginal");
  std::string expected = before;
  for (const std::uint64_t at : values) expected.replace(at, text.size(), text);
  Check(after == expected, "true, but the file is not the old one with the text over every value");
  return 0;
}
