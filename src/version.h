#pragma once
// Constants of the program that several modules show or compare.

namespace zelvar {

inline constexpr const char* kProgramName = "Zelvar GPS bridge";
inline constexpr const char* kProgramId = "zelvar-gps-bridge";
inline constexpr const char* kVersion = "0.4.0";
inline constexpr int kDefaultPort = 10190;
inline constexpr int kDefaultNmeaPort = 10110;

}  // namespace zelvar
