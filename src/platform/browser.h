#pragma once
// Opening an address in the user's default browser.

#include <string>

namespace zelvar::platform {

// Starts the system's opener for address and returns at once. A failure to
// start it is not reported (the console shows the address anyway). The
// opener's exit is collected in the background.
void openBrowser(const std::string& address);

}  // namespace zelvar::platform
