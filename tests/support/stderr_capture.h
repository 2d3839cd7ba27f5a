// StderrCapture: for unit tests of code that logs. From construction to
// Take(), what the process writes to standard error goes to a temporary
// file; Take() puts standard error back and returns what was written.
#ifndef TESTS_SUPPORT_STDERR_CAPTURE_H_
#define TESTS_SUPPORT_STDERR_CAPTURE_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorvane {

class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    char tmpl[] = "/tmp/stderr.XXXXXX";
    fd_ = mkstemp(tmpl);
    unlink(tmpl);
    dup2(fd_, 2);
  }
  std::string Take() {
    dup2(saved_, 2);
    close(saved_);
    std::string out;
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd_);
    return out;
  }

 private:
  int saved_, fd_;
};

}  // namespace quorvane

#endif  // TESTS_SUPPORT_STDERR_CAPTURE_H_
