/*
 * Keeps one directory descriptor per worker, so that consecutive names in the same directory are
 * opened relative to it without another lookup of its path. current_image_request must come before
 * directory_replaced for the same image, since the check reads the descriptor and the cached
 * status that the request left in the worker.
 */
#include "image_directory.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void open_directory_of(worker *self, report_request *report) {
  const char *name = report->input_name;
  report->directory_fd = AT_FDCWD;
  report->name_in_directory = name;
  const char *slash = strrchr(name, '/');
  if (slash == nullptr || slash[1] == '\0')
    return;
  // "img/a.png" gives 3; "/a.png" gives 1, which keeps the root's slash instead of an empty path.
  size_t length = slash == name ? 1 : (size_t)(slash - name);
  if (self->directory_fd < 0 || length != self->directory_length ||
      memcmp(self->directory_of, name, length) != 0) {
    if (self->directory_fd >= 0)
      close(self->directory_fd);
    char directory[MAX_NAME_LENGTH + 1];
    memcpy(directory, name, length);
    directory[length] = '\0';
    // O_PATH needs no read permission on the directory, and the descriptor still serves openat and
    // fstat.
    self->directory_fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    self->directory_length = length;
    self->directory_of = name;
    self->directory_status_known = false;
  }
  if (self->directory_fd >= 0) {
    report->directory_fd = self->directory_fd;
    report->name_in_directory = slash + 1;
  }
}

bool same_directory(worker *self, const report_request &report,
                    const directory_identity &identity) {
  // A directory that could not be opened counts as a different one, so a walked file in it is
  // reported as replaced.
  if (report.directory_fd == AT_FDCWD)
    return false;
  if (!self->directory_status_known) {
    if (fstat(self->directory_fd, &self->directory_status) != 0)
      return false;
    self->directory_status_known = true;
  }
  // Inode numbers are unique only within one file system, hence the device too.
  return self->directory_status.st_dev == identity.device &&
         self->directory_status.st_ino == identity.inode;
}

void close_directory(worker *self) {
  if (self->directory_fd >= 0)
    close(self->directory_fd);
  // A negative descriptor makes the next open_directory_of open afresh.
  self->directory_fd = -1;
}

report_request current_image_request(worker *self) {
  report_request report = self->state->request->report;
  report.input_name = portion_name(self->portion, self->current);
  report.regular_files_only = true;
  open_directory_of(self, &report);
  // A walked file was listed as a regular file of the directory it is opened in.
  report.listed_regular = self->portion.faults[self->current] == NAME_SOUND &&
                          self->portion.directories[self->current].known;
  return report;
}

bool directory_replaced(worker *self, const report_request &report) {
  const directory_identity &identity = self->portion.directories[self->current];
  return identity.known && !same_directory(self, report, identity);
}
