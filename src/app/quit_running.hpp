#pragma once
// "--quit": the running instance of this user is asked to quit, the way a start of another
// build replaces it, and this process waits for its end. An installer runs it before it
// replaces the program's files.

namespace quenvar {

// Returns the exit status: 0 when no instance serves the address any more (none did, or the one
// that did has ended), 1 when one still does. Touches no file of the user's when none serves.
int quitRunningInstance();

}  // namespace quenvar
