/*
 * Turns the outcomes of starting, handing over, replacing and quitting into a line for the log,
 * the terminal or both. The functions only report: the caller decides what happened and picks the
 * matching one. The one piece of state kept between calls is the flag that limits the
 * refused-window notice to a single report.
 */
#include "app/announce.hpp"

#include <atomic>

#include "api/server.hpp"
#include "base/local_port.hpp"
#include "base/log.hpp"
#include "platform/terminal.hpp"

namespace quenvar {

namespace {

void tell(const std::string& line) {
  writeTerminalLine(line);
}

std::string versionAndBuild() {
  return "Quenvar " + std::string(kVersion) + " (build " + std::string(kBuild) + ")";
}

// One takes the singular, "1 link"; zero would give "0 links", but announceHandOver returns before
// asking for that.
std::string countOf(size_t links) {
  return std::to_string(links) + (links == 1 ? " link" : " links");
}

}  // namespace

void announceStart(const std::string& baseDir) {
  logLine(versionAndBuild() + " started on " + kPageAddress);
  tell("Quenvar " + std::string(kVersion) + " on " + kPageAddress + " — files go to " + baseDir);
}

void announceHandOver(size_t links, bool background) {
  if (links == 0) {
    // A background start without links leaves the log untouched; the terminal line below appears
    // either way.
    if (!background) logLine("asked the running instance to open its window");
    tell(std::string("Quenvar is already running on ") + kPageAddress);
    return;
  }
  logLine("handed " + countOf(links) + " over to the running instance");
  tell(std::string("Quenvar is already running on ") + kPageAddress + ": " + countOf(links) +
       " handed over");
}

void announceForeignHolder(const std::string& why) {
  // An empty `why` drops the whole parenthesis, so the port is followed directly by the semicolon.
  const std::string line = "another user's program holds 127.0.0.1:" + std::to_string(kPort) +
                           (why.empty() ? "" : " (its user cannot be told: " + why + ")") +
                           "; nothing was sent to it";
  logLine(line);
  tell("Quenvar cannot start: " + line);
}

void announceReplaced(const std::string& oldBuild) {
  logLine("replaced the running instance of build " + oldBuild);
  tell("Quenvar " + std::string(kVersion) + " replaced a running instance of build " + oldBuild);
}

void announceNothingToQuit() {
  tell("Quenvar is not running");
}

void announceQuit() {
  logLine("the running instance quit as asked");
  tell("Quenvar quit as asked");
}

void announceStillRunning(const std::string& why) {
  logLine("the running instance still serves " + std::string(kPageAddress) + ": " + why);
  tell("Quenvar is still running: " + why);
}

void announceStop() {
  logLine(versionAndBuild() + " stopped");
}

void announceWindowRefusedAsRoot() {
  static std::atomic<bool> told{false};
  // The exchange sets the flag and reads its old value in one atomic step, so of several threads
  // arriving together exactly one goes on to report.
  if (told.exchange(true)) return;
  const std::string page = kPageAddress;
  logLine("the window cannot open as root: the browser refused to start; the page is at " + page);
  // The page carries its token, so opening the address is all it takes.
  tell("Quenvar cannot open its window as root (the browser refuses to run as root): open " + page +
       " in a browser run by root, or start Quenvar as a normal user");
}

}  // namespace quenvar
