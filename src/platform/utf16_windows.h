#pragma once
// UTF-8 and UTF-16 conversions for the Windows platform files: every text
// goes to the system as UTF-16 and comes back as UTF-8.

#include <windows.h>

#include <string>
#include <string_view>

namespace zelvar::platform {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view w);
// The system's text for a Win32 or Winsock error code, as UTF-8, without the
// trailing line break and full stop.
std::string osErrorText(DWORD err);

}  // namespace zelvar::platform
