#pragma once
// The console: whether standard output is one, and switching it to colour.

namespace zelvar::platform {

// True when standard output is a character device (a console or terminal);
// false when it is redirected to a file or a pipe, or its status cannot be
// read.
bool stdoutIsCharDevice();

// Switches the console to accept colour escape sequences; true when it now
// does.
bool enableColor();

}  // namespace zelvar::platform
