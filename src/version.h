#pragma once
// Constants of the program that several modules show or compare.

#include "zelvar_version.h"  // ZELVAR_VERSION, written by CMake from the project's VERSION

namespace zelvar {

inline constexpr const char* kProgramName = "Zelvar GPS bridge";
inline constexpr const char* kProgramId = "zelvar-gps-bridge";
inline constexpr const char* kVersion = ZELVAR_VERSION;
inline constexpr int kDefaultPort = 10190;
inline constexpr int kDefaultNmeaPort = 10110;

}  // namespace zelvar
