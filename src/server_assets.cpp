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

// The page runs only its own inline script and style (allowed by their
// hashes, which the build takes from the file) and talks only to this
// program; no other page may frame it (a framed page could be clicked into
// a test or a save), and it sends no Referer anywhere.
const std::string& pagePolicy() {
  static const std::string policy = [] {
    const Asset* page = findAsset("index.html");
    std::string scripts(page ? page->inlineScripts : ""), styles(page ? page->inlineStyles : "");
    return "default-src 'none'; script-src " + (scripts.empty() ? "'none'" : scripts) + "; style-src " +
           (styles.empty() ? "'none'" : styles) +
           "; img-src 'self'; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
           "form-action 'none'";
  }();
  return policy;
}

// On every reply of the page and its files, errors included.
void pageHeaders(HttpResponse& w) {
  w.set("Content-Security-Policy", pagePolicy());
  w.set("X-Frame-Options", "DENY");
  w.set("Referrer-Policy", "no-referrer");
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
  pageHeaders(w);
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
  pageHeaders(w);
  std::string_view name = pathOf(r).substr(1);
  const Asset* font = name.starts_with("fonts/") ? findAsset(name) : nullptr;
  if (!font || !name.ends_with(".woff2")) {
    writeError(w, 404, kNotFound);
    co_return;
  }
  writeAsset(w, *font, "font/woff2", "no-cache");
}

asio::awaitable<void> App::handleFavicon(HttpResponse& w, const HttpRequest&) {
  pageHeaders(w);
  const Asset* icon = findAsset("favicon.ico");
  if (!icon) {
    writeError(w, 404, kNotFound);
    co_return;
  }
  writeAsset(w, *icon, "image/x-icon", "no-cache");
}

}  // namespace zelvar
