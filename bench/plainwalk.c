/* The reference walk for the search benchmark: single-threaded, openat + readdir, a case-blind
 * suffix match, fstatat on matches only, and the size test. Prints "files=N dirs=M seconds=S" like
 * velloran-bench search.
 *
 * usage: plainwalk ROOT SUFFIX MIN MAX */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Walks a tree depth-first, one open descriptor per level, and counts subdirectories and matching
   regular files in globals; main fills the filter globals before calling Walk and prints the
   totals after it. */
static const char* g_suffix;
static size_t g_suffixLen;
static long long g_min, g_max;
static long g_files, g_dirs;

/* Takes ownership of fd: closedir releases it, or close when fdopendir fails. */
static void Walk(int fd) {
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    const char* n = e->d_name;
    if (e->d_type == DT_DIR) {
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      const int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      /* Counted even when the open failed; the root itself is not counted. */
      ++g_dirs;
      if (sub >= 0) Walk(sub);
      continue;
    }
    if (e->d_type != DT_REG) continue;
    const size_t len = strlen(n);
    /* The length test keeps the pointer inside the name: IMG.JPG with suffix .jpg compares from
       offset 7 - 4 = 3. */
    if (len < g_suffixLen || strcasecmp(n + len - g_suffixLen, g_suffix) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_size >= g_min && st.st_size <= g_max) ++g_files;
  }
  closedir(d);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: plainwalk ROOT SUFFIX MIN MAX\n");
    return 2;
  }
  g_suffix = argv[2];
  g_suffixLen = strlen(g_suffix);
  g_min = atoll(argv[3]);
  g_max = atoll(argv[4]);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  /* Unlike the directories below it, ROOT may be a symbolic link. */
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  Walk(fd);
  clock_gettime(CLOCK_MONOTONIC, &b);
  /* The nanosecond difference may be negative: 1.9 s to 3.1 s gives 2 - 0.8 = 1.2. */
  printf("files=%ld dirs=%ld seconds=%.4f\n", g_files, g_dirs,
         (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
  return 0;
}
