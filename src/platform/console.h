#pragma once
// The console: whether standard output is one, and switching it to colour.

#include <string_view>

namespace zelvar::platform {

// True when standard output is a character device (a console or terminal);
// false when it is redirected to a file or a pipe, or its status cannot be
// read.
bool stdoutIsCharDevice();

// Switches the console to accept colour escape sequences; true when it now
// does.
bool enableColor();

// Prepares the console for the program's lines: on Windows the UTF-8 output
// code page and the window title. restoreConsole puts back what was there.
void setupConsole(const char* title);
void restoreConsole();

// Writes text (UTF-8) to standard output and flushes it; blocks while the
// console takes no output. On a Windows console the text goes out as UTF-16,
// so non-ASCII letters show right whatever the console's code page.
void writeStdout(std::string_view text);

}  // namespace zelvar::platform
