// The settings page, its fonts and the icon, served from the files compiled
// into the program (assets.h). HEAD gets the same headers without the body
// (the server leaves it out).

#include <string>
#include <string_view>

#include "assets.h"
#include "server.h"

namespace asio = boost::asio;

namespace zelvar {

namespace {

const char* const kNotFound = "404 page not found";

// The path part of a request target.
std::string_view pathOf(const HttpRequest& r) {
  std::string_view t = r.target;
  return t.substr(0, t.find('?'));
}

void writeAsset(HttpResponse& w, const Asset& a, std::string_view type, std::string_view cache) {
  w.status = 200;
  w.set("Content-Type", type);
  w.set("Cache-Control", cache);
  w.body.assign(a.data());
}

}  // namespace

// Every path that no other route takes ends here; only "/" itself is the
// page, whatever the method.
asio::awaitable<void> App::handleUI(HttpResponse& w, const HttpRequest& r) {
  const Asset* page = findAsset("index.html");
  if (pathOf(r) != "/" || !page) {
    writeError(w, 404, kNotFound);
    co_return;
  }
  writeAsset(w, *page, "text/html; charset=utf-8", "no-store");
}

// "/fonts/<name>" finds the compiled-in "fonts/<name>"; the folder itself
// and every other name are not found.
asio::awaitable<void> App::handleFont(HttpResponse& w, const HttpRequest& r) {
  std::string_view name = pathOf(r).substr(1);
  const Asset* font = name.starts_with("fonts/") ? findAsset(name) : nullptr;
  if (!font || !name.ends_with(".woff2")) {
    writeError(w, 404, kNotFound);
    co_return;
  }
  writeAsset(w, *font, "font/woff2", "no-cache");
}

asio::awaitable<void> App::handleFavicon(HttpResponse& w, const HttpRequest&) {
  const Asset* icon = findAsset("favicon.ico");
  if (!icon) {
    writeError(w, 404, kNotFound);
    co_return;
  }
  writeAsset(w, *icon, "image/x-icon", "no-cache");
}

}  // namespace zelvar
