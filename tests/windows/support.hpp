#pragma once
// Helpers of the Windows tests: this executable started again as a child, a scratch folder.

#include <string>
#include <vector>

#include "platform/win32.hpp"

namespace quenvar::test {

// The path of this test executable, which main() also runs as a child:
//   --child-args ARG...   prints the arguments the child's command line parses into, each
//                         followed by a NUL (as CommandLineToArgvW reads them)
//   --child-argv ARG...   the same as the C runtime hands them to main()
//   --child-env NAME      prints the value of the variable NAME
//   --child-stderr        prints "out," and then "err" to standard error
//   --child-sleep MS      prints "started" and sleeps
std::string selfPath();
int childMain(const std::vector<std::wstring>& args, int argc, char** argv);

// True when running under Wine, where some tests may change what a real desktop would keep.
bool underWine();

// A new empty folder under the system's temporary folder, removed with everything in it when
// the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quenvar::test
