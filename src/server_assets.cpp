// The settings page, its fonts and the icon, served from the files compiled
// into the program (assets.h). HEAD gets the same headers without the body
// (the server leaves it out).

#include <string>
#include <string_view>

#include "assets.h"
#include "server.h"
#include "text.h"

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

// The fonts and the icon change only with the program, but the page names
// them by fixed paths: a day's lifetime saves the requests of every load in
// between, keeps an old file after an update for a day at most, and the tag
// turns the check after it into a 304 without a body.
const char* const kFileCache = "max-age=86400";

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when an If-None-Match header of the request names the tag or is "*":
// the browser's copy is the current one. The comparison is the weak one
// that this header uses (a "W/" in front is ignored).
bool matchesTag(const HttpRequest& r, std::string_view etag) {
  if (etag.empty()) return false;
  for (const auto& [name, value] : r.headers) {
    if (!equalFold(name, "If-None-Match")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = trimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item == "*") return true;
      if (item.starts_with("W/")) item.remove_prefix(2);
      if (item == etag) return true;
    }
  }
  return false;
}

// A file with its tag; GET and HEAD with a matching If-None-Match get 304
// without a body (and without a content type, which describes no body).
void writeAsset(HttpResponse& w, const HttpRequest& r, const Asset& a, std::string_view type,
                std::string_view cache) {
  w.set("Cache-Control", cache);
  if (!a.etag.empty()) w.set("ETag", a.etag);
  if ((r.method == "GET" || r.method == "HEAD") && matchesTag(r, a.etag)) {
    w.status = 304;
    w.body.clear();
    return;
  }
  w.status = 200;
  w.set("Content-Type", type);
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
  writeAsset(w, r, *page, "text/html; charset=utf-8", "no-store");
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
  writeAsset(w, r, *font, "font/woff2", kFileCache);
}

asio::awaitable<void> App::handleFavicon(HttpResponse& w, const HttpRequest& r) {
  pageHeaders(w);
  const Asset* icon = findAsset("favicon.ico");
  if (!icon) {
    writeError(w, 404, kNotFound);
    co_return;
  }
  writeAsset(w, r, *icon, "image/x-icon", kFileCache);
}

}  // namespace zelvar
