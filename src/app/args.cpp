/*
 * Sorts arguments in a single pass, so switches and links may mix in any order; repeating a switch
 * changes nothing, repeating a link keeps both.
 */
#include "app/args.hpp"

#include "base/strings.hpp"

namespace quenvar {

Args parseArgs(const std::vector<std::string>& argv) {
  Args args;
  for (const auto& a : argv) {
    if (a == "--background") {
      args.background = true;
    } else if (a == "--no-ui") {
      args.noUI = true;
    } else if (a == "--quit") {
      args.quit = true;
    } else if (startsWith(a, "http://") || startsWith(a, "https://")) {
      args.links.push_back(a);
    }
  }
  return args;
}

}  // namespace quenvar
