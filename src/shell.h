#pragma once
// The application shell: command line, single instance, start-up, the
// background loops, the console and the orderly stop.

namespace zelvar {

// The whole program; answers the exit status.
int runMain(int argc, char** argv);

}  // namespace zelvar
