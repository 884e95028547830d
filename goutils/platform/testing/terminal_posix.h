// Standard output on a pseudo terminal, for the tests of what only POSIX
// terminals show (built on POSIX only; a console cannot be made for a test
// process under Wine, which has none).
#pragma once

#include <string>

namespace goutils::platform::testing {

// Points descriptor 1 at the follower side of a new pseudo terminal in raw
// mode (no line-feed translation) until Finish or destruction. Not
// thread-safe; nothing else may redirect standard output meanwhile.
class StdoutTerminal {
 public:
  StdoutTerminal();
  ~StdoutTerminal();
  StdoutTerminal(const StdoutTerminal&) = delete;
  StdoutTerminal& operator=(const StdoutTerminal&) = delete;

  // Puts the real standard output back and returns what was written.
  std::string Finish();

 private:
  void Restore();
  int saved_ = -1;
  int leader_ = -1;
};

}  // namespace goutils::platform::testing
