#pragma once
// The command line as UTF-8 text.

#include <string>
#include <vector>

namespace zelvar::platform {

// The program's arguments (without the program name), each as UTF-8. On
// Windows they are read from the wide command line, so that a folder named
// "Zoë" or "Дима" arrives intact whatever the ANSI code page; elsewhere they
// are argv as given.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace zelvar::platform
