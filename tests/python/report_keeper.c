/* Loaded into sanitized child interpreters: their exit waits while a
 * sanitizer report is being written by another thread. A process that exits
 * meanwhile cuts the report short, often before anything of it reaches the
 * log, and with exit status 0. A report ends with its SUMMARY line, and then
 * ends the process itself (halt_on_error).
 *
 * Registered from a constructor, before anything else the process registers:
 * the exit runs it last, after every other exit handler. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kNone, kComplete, kUnfinished };

/* The state of this process's reports: log_path=DIR/NAME writes DIR/NAME.PID. */
static int reports(void) {
  const char* dir = getenv("CORVANE_REPORT_DIR");
  if (!dir) return kNone;
  DIR* d = opendir(dir);
  if (!d) return kNone;
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%d", (int)getpid());
  int state = kNone;
  struct dirent* e;
  while ((e = readdir(d))) {
    size_t n = strlen(e->d_name), m = strlen(suffix);
    if (n <= m || strcmp(e->d_name + n - m, suffix) != 0) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char line[4096];
    int complete = 0;
    while (fgets(line, sizeof line, f))
      if (strstr(line, "SUMMARY: ")) complete = 1;
    fclose(f);
    if (!complete) state = kUnfinished;
    else if (state == kNone) state = kComplete;
  }
  closedir(d);
  return state;
}

static void wait_for_reports(void) {
  /* A report may have begun without having written anything yet. */
  if (reports() == kNone) usleep(50000);
  for (int i = 0; i < 600 && reports() == kUnfinished; ++i) usleep(100000);
}

__attribute__((constructor)) static void keep_reports(void) { atexit(wait_for_reports); }
