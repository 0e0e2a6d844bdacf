// UniqueFd: the one owner of a file descriptor.
//
// Move-only. The descriptor it holds is closed exactly once: when the owner is destroyed,
// reset or assigned over. close() is called once and never retried on EINTR (on Linux the
// descriptor is gone even then, and a retry could close a number another task has just been
// given); its result is ignored, since nothing can be done about a failed close of a
// descriptor that is being given up. Code that hands the number on to something that then
// owns it (a library, dup2 onto a standard stream) says so with release().
#pragma once

#include <utility>

namespace whk {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; -1 (or any negative number) means none.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, or -1; ownership stays here.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; this owner then holds none.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The two ends of a pipe, each with its owner.
struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

// Opens a pipe with pipe2(`flags`) into `pipe` (replacing what it held). False, with errno
// set, when it could not be opened.
bool OpenPipe(PipeFds& pipe, int flags);

}  // namespace whk
