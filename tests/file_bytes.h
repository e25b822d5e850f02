// Whole files as bytes, for the settings file tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelvar::testutil {

inline std::string readBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeBytes(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace zelvar::testutil
