#include "assets.h"

namespace zelvar {

const Asset* findAsset(std::string_view name) {
  for (const Asset& a : embeddedAssets())
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace zelvar
