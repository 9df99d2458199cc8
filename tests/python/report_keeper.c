/* Loaded into sanitized child interpreters: their exit waits while a
 * sanitizer report is being written by another thread. A process that exits
 * meanwhile cuts the report short, often before anything of it reaches the
 * log, and with exit status 0. The report ends the process itself
 * (halt_on_error), so the wait ends with it.
 *
 * Registered from a constructor, before anything else the process registers:
 * the exit runs it last, after every other exit handler. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The total size of this process's report files: log_path=DIR/NAME writes
 * DIR/NAME.PID. */
static long long report_bytes(void) {
  const char* dir = getenv("CORVANE_REPORT_DIR");
  if (!dir) return 0;
  DIR* d = opendir(dir);
  if (!d) return 0;
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%d", (int)getpid());
  long long total = 0;
  struct dirent* e;
  while ((e = readdir(d))) {
    size_t n = strlen(e->d_name), m = strlen(suffix);
    if (n <= m || strcmp(e->d_name + n - m, suffix) != 0) continue;
    char path[4096];
    struct stat st;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (stat(path, &st) == 0) total += st.st_size;
  }
  closedir(d);
  return total;
}

static void wait_for_reports(void) {
  /* A report still growing: wait until it ends the process, at most 60 s;
   * one unchanged for a whole second is complete. */
  long long last = report_bytes();
  if (last == 0) {
    /* A report may have begun without having written anything yet. */
    usleep(50000);
    last = report_bytes();
  }
  for (int quiet = 0, i = 0; last > 0 && quiet < 10 && i < 600; ++i) {
    usleep(100000);
    long long now = report_bytes();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

__attribute__((constructor)) static void keep_reports(void) { atexit(wait_for_reports); }
