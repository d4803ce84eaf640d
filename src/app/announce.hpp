#pragma once
// What the process tells a person about its own life: a dated line in the log for each step,
// and one line on standard error when that is a terminal (a process started from a desktop
// or by the browser extension writes nowhere anyone reads).

#include <cstddef>
#include <string>

namespace quenvar {

// This process serves the page; downloads go below `baseDir`.
void announceStart(const std::string& baseDir);
// `links` links (maybe none) went to the instance that already serves the page, which was
// asked to open its window unless `background`.
void announceHandOver(size_t links, bool background);
// A process of another user holds the address (or one whose user could not be told, for the
// reason `why`); this launch sent it nothing and ends.
void announceForeignHolder(const std::string& why);
// The instance of build `oldBuild` quit and this process took its place.
void announceReplaced(const std::string& oldBuild);
// "--quit" found no instance serving the address.
void announceNothingToQuit();
// "--quit": the running instance was asked to quit and has ended.
void announceQuit();
// "--quit": an instance still serves the address, for the reason `why`.
void announceStillRunning(const std::string& why);
// The downloads are paused and the list is saved; the server closes next.
void announceStop();
// The browser refused to open the window because this process runs as root; told once per
// process, with the way to the page.
void announceWindowRefusedAsRoot();

}  // namespace quenvar
