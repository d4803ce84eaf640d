#pragma once
// The command line: switches, each a whole argument, and http(s) links in their order.

#include <string>
#include <vector>

namespace quenvar {

struct Args {
  bool background = false;  // "--background"
  bool noUI = false;        // "--no-ui"
  // "--quit": ask the running instance to quit and wait for its end instead of serving; what
  // an installer uses before it replaces the program's files.
  bool quit = false;
  std::vector<std::string> links;
};

// Arguments after the program name; anything that is neither a switch nor a link that begins
// with "http://" or "https://" (exactly so cased) is ignored.
Args parseArgs(const std::vector<std::string>& argv);

}  // namespace quenvar
