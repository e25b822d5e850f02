#include "platform/cmdline.h"

namespace zelvar::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace zelvar::platform
