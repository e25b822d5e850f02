#pragma once
// The files of the web/ folder, compiled into the program: the settings page,
// its fonts and the icon. Nothing is read from disk at run time.

#include <cstddef>
#include <span>
#include <string_view>

namespace zelvar {

struct Asset {
  std::string_view name;       // path below web/, with "/" ("fonts/inter-400.woff2")
  const unsigned char* bytes;  // the file's contents (constant data, no start-up work)
  std::size_t size;
  // For a page: the Content-Security-Policy sources ('sha256-...') of its
  // inline <script> and <style> elements, computed by the build from the
  // file, separated by spaces. Empty for other files.
  std::string_view inlineScripts = {};
  std::string_view inlineStyles = {};
  // A strong entity tag of the contents, quotes included ("\"9f86d0...\""),
  // computed by the build: it changes whenever the file does.
  std::string_view etag = {};
  std::string_view data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// Every compiled-in file, in the order the build lists them.
std::span<const Asset> embeddedAssets();

// The file of that name, or nullptr.
const Asset* findAsset(std::string_view name);

}  // namespace zelvar
