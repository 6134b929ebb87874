#pragma once
// A full disk, as far as this process can tell: while a FullDisk lives, no file may grow beyond `room` bytes (one
// unless told), and writes past that fail with EFBIG rather than raising SIGXFSZ.
#include <sys/resource.h>

#include <csignal>

namespace quorvel::core::testing {

class FullDisk {
 public:
  explicit FullDisk(rlim_t room = 1) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved_;
    tiny.rlim_cur = room;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

}  // namespace quorvel::core::testing
