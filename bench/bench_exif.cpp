// velloran-bench exif DIR TEXT: rewrites the photo date of every file in DIR with the real TExif.
// velloran-bench exif-plain DIR: the reference, a plain loop that opens each file read-write, reads
// its first 64 KiB and writes 19 bytes back (the ones it read at position 100, so the file stays).
// velloran-bench exif-run DIR YYYY:MM:DD: the same through the batch run, reading ahead.
// All print one line: files=N written=W seconds=S. bench/exif-compare.sh runs them side by side.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_registry.h"
#include "engine/batch_run.h"
#include "engine/run_read_ahead.h"
#include "photo/texif.h"
#include "platform/datetime.h"
#include "platform/fs/fs.h"
#include "tests/engine/fake_run_host.h"

namespace velloran::bench {
namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  if (ec) std::fprintf(stderr, "cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
  return files;
}

int Report(std::size_t files, int written, double seconds) {
  std::printf("files=%zu written=%d seconds=%.6f\n", files, written, seconds);
  return 0;
}

int ExifCommand(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: velloran-bench exif DIR TEXT\n");
    return 2;
  }
  const std::vector<std::string> files = FilesIn(args[0]);
  const auto start = std::chrono::steady_clock::now();
  int written = 0;
  // As in a run, the files of one folder share its resolved descriptor.
  const ResolvedFolderScope folders;
  for (const std::string& file : files) {
    TExif exif;
    written += exif.WriteDateTimeOriginal(file, args[1]);
  }
  return Report(files.size(), written, SecondsSince(start));
}

int ExifPlainCommand(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: velloran-bench exif-plain DIR\n");
    return 2;
  }
  const std::vector<std::string> files = FilesIn(args[0]);
  std::vector<char> buffer(64 * 1024);
  const auto start = std::chrono::steady_clock::now();
  int written = 0;
  for (const std::string& file : files) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got >= 119) written += pwrite(fd, buffer.data() + 100, 19, 100) == 19;
    close(fd);
  }
  return Report(files.size(), written, SecondsSince(start));
}

// The same rewrite through the real batch run (photo-date box only, the date "yyyy:mm:dd" of TEXT),
// with its read-ahead; --threads N sets the read-ahead threads (0: none).
int ExifRunCommand(const std::vector<std::string>& args) {
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--threads")) {
    std::fprintf(stderr, "usage: velloran-bench exif-run DIR YYYY:MM:DD [--threads N]\n");
    return 2;
  }
  int y = 0, m = 0, d = 0;
  if (std::sscanf(args[1].c_str(), "%d:%d:%d", &y, &m, &d) != 3 || !IsValidDate(y, m, d)) {
    std::fprintf(stderr, "bad date %s\n", args[1].c_str());
    return 2;
  }
  if (args.size() == 4) SetRunReadAheadThreads(std::atoi(args[3].c_str()));
  const std::vector<std::string> files = FilesIn(args[0]);
  test::FakeRunHost host;
  host.folder = args[0];
  host.fields.oldExt.clear();
  for (const std::string& file : files) host.files.Append(file);
  host.stamps.chkExif = true;
  host.stamps.dtpExif = EncodeDate(y, m, d);
  const auto start = std::chrono::steady_clock::now();
  RunBatch(host);
  return Report(files.size(), host.changeCount, SecondsSince(start));
}

Registrar exifCommand("exif", "DIR TEXT", ExifCommand);
Registrar exifRunCommand("exif-run", "DIR YYYY:MM:DD [--threads N]", ExifRunCommand);
Registrar exifPlainCommand("exif-plain", "DIR", ExifPlainCommand);

}  // namespace
}  // namespace velloran::bench
