#pragma once

// Descriptors for tests of terminal detection: a pseudo-terminal of a given width, and a
// scoped swap of a standard descriptor.

namespace qv::testing {

// A pseudo-terminal pair; both ends are closed with the object.
class PseudoTerminal {
 public:
  explicit PseudoTerminal(unsigned short columns = 80);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  bool ok() const { return terminal_ >= 0; }
  // The terminal end, as a program's standard descriptors would be.
  int Terminal() const { return terminal_; }

 private:
  int master_ = -1, terminal_ = -1;
};

// Puts a copy of `with` in place of descriptor `target` (0, 1, 2) for the object's life.
class SwapFd {
 public:
  SwapFd(int target, int with);
  ~SwapFd();
  SwapFd(const SwapFd&) = delete;
  SwapFd& operator=(const SwapFd&) = delete;

 private:
  int target_, saved_;
};

}  // namespace qv::testing
