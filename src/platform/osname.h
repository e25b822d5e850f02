#pragma once
// The operating system's name in lower case, as the status reply reports it
// (the settings page words its hints for a console window on "windows").

namespace zelvar {

#if defined(_WIN32)
inline constexpr const char* kOSName = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kOSName = "darwin";
#elif defined(__linux__)
inline constexpr const char* kOSName = "linux";
#elif defined(__FreeBSD__)
inline constexpr const char* kOSName = "freebsd";
#elif defined(__OpenBSD__)
inline constexpr const char* kOSName = "openbsd";
#elif defined(__NetBSD__)
inline constexpr const char* kOSName = "netbsd";
#else
inline constexpr const char* kOSName = "unknown";
#endif

}  // namespace zelvar
