// The settings page, fonts and icon as the router serves them (with the
// headers that keep other pages from framing them), and the
// compiled-in files themselves (the icon's directory of images, the fonts'
// format, the page's own promises: no request to another host).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "assets.h"
#include "server.h"

using namespace zelvar;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

class AssetsTest : public ::testing::Test {
 protected:
  AssetsTest() {
    auto state = std::make_unique<State>();
    auto src = std::make_unique<Source>(*state, ioc.get_executor());
    app = std::make_unique<App>(10190,
                                std::make_unique<ConfigStore>((fs::temp_directory_path() / "zelvar-assets-test-unused.json").string()),
                                std::move(state), std::move(src));
  }

  HttpResponse call(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = {{"Host", "127.0.0.1:10190"}, {"Content-Type", "application/json"}};
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    auto f = asio::co_spawn(ioc, app->routes(std::move(r)), asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(20));
    }
    return f.get();
  }

  asio::io_context ioc;
  std::unique_ptr<App> app;
};

std::uint32_t le32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

}  // namespace

TEST_F(AssetsTest, RoutesOfThePageFontsAndIcon) {
  struct Case {
    const char* legend;
    std::string method, target;
    int status;
    std::string type, cache;
  } cases[] = {
      {"the page", "GET", "/", 200, "text/html; charset=utf-8", "no-store"},
      {"the page with a query", "GET", "/?from=banner", 200, "text/html; charset=utf-8", "no-store"},
      {"the page for any method", "POST", "/", 200, "text/html; charset=utf-8", "no-store"},
      {"no other name for the page", "GET", "/index.html", 404, "text/plain; charset=utf-8", ""},
      {"no settings path", "GET", "/settings", 404, "text/plain; charset=utf-8", ""},
      {"inter 400", "GET", "/fonts/inter-400.woff2", 200, "font/woff2", "max-age=86400"},
      {"inter 500", "GET", "/fonts/inter-500.woff2", 200, "font/woff2", "max-age=86400"},
      {"inter 600", "GET", "/fonts/inter-600.woff2", 200, "font/woff2", "max-age=86400"},
      {"roboto mono 400", "GET", "/fonts/roboto-mono-400.woff2", 200, "font/woff2", "max-age=86400"},
      {"the fonts folder", "GET", "/fonts/", 404, "text/plain; charset=utf-8", ""},
      {"an unknown font", "GET", "/fonts/inter-700.woff2", 404, "text/plain; charset=utf-8", ""},
      {"the licence is not served", "GET", "/fonts/LICENSE-Inter.txt", 404, "text/plain; charset=utf-8", ""},
      {"the page is not a font", "GET", "/fonts/../index.html", 301, "", ""},
      {"icon", "GET", "/favicon.ico", 200, "image/x-icon", "max-age=86400"},
      {"icon by POST", "POST", "/favicon.ico", 200, "image/x-icon", "max-age=86400"},
      {"icon by DELETE", "DELETE", "/favicon.ico", 200, "image/x-icon", "max-age=86400"},
      {"icon by HEAD", "HEAD", "/favicon.ico", 200, "image/x-icon", "max-age=86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    HttpResponse r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    if (c.status == 301) continue;
    // No other page may frame the page or its files, errors included; the
    // page runs only its own inline code and talks only to this program.
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    std::string csp(r.header("Content-Security-Policy"));
    for (const char* d : {"default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'", "base-uri 'none'",
                          "form-action 'none'", "script-src 'sha256-", "style-src 'sha256-"})
      EXPECT_NE(csp.find(d), std::string::npos) << d << " in " << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), c.cache);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST_F(AssetsTest, BodiesAreTheCompiledFiles) {
  HttpResponse page = call("GET", "/");
  EXPECT_TRUE(page.body.starts_with("<!doctype html>"));
  EXPECT_NE(page.body.find("<title>Zelvar GPS bridge settings</title>"), std::string::npos);
  for (const char* name : {"inter-400", "inter-500", "inter-600", "roboto-mono-400"}) {
    SCOPED_TRACE(name);
    HttpResponse f = call("GET", std::string("/fonts/") + name + ".woff2");
    ASSERT_GE(f.body.size(), 4000u);
    EXPECT_EQ(f.body.substr(0, 4), "wOF2");
    EXPECT_EQ(f.body, findAsset(std::string("fonts/") + name + ".woff2")->data());
  }
  // Three different weights, not one file three times.
  EXPECT_NE(call("GET", "/fonts/inter-500.woff2").body, call("GET", "/fonts/inter-600.woff2").body);
  EXPECT_NE(call("GET", "/fonts/inter-400.woff2").body, call("GET", "/fonts/inter-500.woff2").body);
}

namespace {

// An icon file's directory: 32-bit images of the given sizes (by default
// five of 16 to 64 pixels), each square and inside the file; returns each
// image's bytes.
std::vector<std::string_view> iconImages(std::string_view ico,
                                         const std::vector<int>& want = {16, 24, 32, 48, 64}) {
  std::vector<std::string_view> images;
  const std::size_t n = want.size();
  EXPECT_GE(ico.size(), 6u + n * 16);
  if (ico.size() < 6 + n * 16) return images;
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);  // icon, not cursor
  EXPECT_EQ(le16(ico, 4), n);
  std::vector<int> sizes;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::size_t e = 6 + 16 * i;
    int w = static_cast<unsigned char>(ico[e]), h = static_cast<unsigned char>(ico[e + 1]);
    EXPECT_EQ(w, h);
    sizes.push_back(w == 0 ? 256 : w);  // 0 stands for 256
    EXPECT_EQ(le16(ico, e + 4), 1);   // planes
    EXPECT_EQ(le16(ico, e + 6), 32);  // bits per pixel
    std::uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
    EXPECT_LE(static_cast<std::size_t>(off) + len, ico.size());
    if (static_cast<std::size_t>(off) + len > ico.size()) return {};
    images.push_back(ico.substr(off, len));
  }
  EXPECT_EQ(sizes, want);
  return images;
}

}  // namespace

// The page's icon is small: its five images are PNG (which browsers read
// inside an icon file), each as large as its directory entry says.
TEST_F(AssetsTest, PageIconHoldsFivePngImagesInAFewKilobytes) {
  std::string ico = call("GET", "/favicon.ico").body;
  EXPECT_LE(ico.size(), 4096u);
  auto images = iconImages(ico);
  ASSERT_EQ(images.size(), 5u);
  const std::uint32_t px[] = {16, 24, 32, 48, 64};
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(px[i]);
    std::string_view png = images[i];
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    auto be32 = [&](std::size_t at) {
      auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + k])); };
      return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    };
    EXPECT_EQ(be32(16), px[i]);
    EXPECT_EQ(be32(20), px[i]);
    EXPECT_EQ(png[25], 6);  // RGBA
  }
}

// The Windows program keeps the full icon: the same five sizes as
// uncompressed bitmaps, each header agreeing with its directory entry, and a
// sixth of 256 px as PNG (Explorer's large icons).
TEST(ProgramIcon, HoldsFiveUncompressed32BitImagesAndA256PxPng) {
  std::ifstream f(std::string(ZELVAR_TESTDATA) + "/../../res/windows/zelvar-gps-bridge.ico", std::ios::binary);
  ASSERT_TRUE(f) << "res/windows/zelvar-gps-bridge.ico";
  std::string ico((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto images = iconImages(ico, {16, 24, 32, 48, 64, 256});
  ASSERT_EQ(images.size(), 6u);
  EXPECT_EQ(images[5].substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(le32(images[5], 16), 0x00010000u);  // the PNG header's width, 256 big-endian
  images.pop_back();
  for (std::string_view img : images) {
    std::uint32_t w = le32(img, 4), h2 = le32(img, 8);
    SCOPED_TRACE(w);
    // BITMAPINFOHEADER: 40 bytes, height doubled for the AND mask, BI_RGB.
    EXPECT_EQ(le32(img, 0), 40u);
    EXPECT_EQ(h2, 2 * w);
    EXPECT_EQ(le16(img, 14), 32);
    EXPECT_EQ(le32(img, 16), 0u);
    std::size_t mask = static_cast<std::size_t>((w + 31) / 32 * 4) * w;
    EXPECT_EQ(img.size(), 40u + w * w * 4 + mask);
  }
}

// The fonts and the icon carry a strong tag of their contents and live a
// day in the browser's cache; asked again with the tag they get 304 with no
// body. A tag that does not match, or a method other than GET and HEAD,
// gets the file.
TEST_F(AssetsTest, FilesCarryTheirTagAndAnswer304ToIt) {
  std::vector<std::string> tags;
  for (const char* path : {"/favicon.ico", "/fonts/inter-400.woff2", "/fonts/inter-500.woff2",
                           "/fonts/inter-600.woff2", "/fonts/roboto-mono-400.woff2", "/"}) {
    SCOPED_TRACE(path);
    HttpResponse first = call("GET", path);
    ASSERT_EQ(first.status, 200);
    std::string tag(first.header("ETag"));
    // Strong (no W/), quoted, 32 hexadecimal digits.
    EXPECT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{32}\""))) << tag;
    tags.push_back(tag);
    std::string cache(first.header("Cache-Control"));
    struct Case {
      const char* legend;
      std::string method, inm;
      int status;
    } cases[] = {
        {"the tag", "GET", tag, 304},
        {"HEAD with the tag", "HEAD", tag, 304},
        {"the tag among others", "GET", "\"0123\", " + tag + " ,\"4567\"", 304},
        {"the tag, weak", "GET", "W/" + tag, 304},
        {"any", "GET", "*", 304},
        {"another tag", "GET", "\"00000000000000000000000000000000\"", 200},
        {"the tag without its quotes", "GET", tag.substr(1, tag.size() - 2), 200},
        {"an empty header", "GET", "", 200},
        {"POST with the tag", "POST", tag, 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.legend);
      HttpResponse r = call(c.method, path, {{"If-None-Match", c.inm}});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("ETag"), tag);
      EXPECT_EQ(r.header("Cache-Control"), cache);
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      if (c.status == 304) {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Type"), "");
      } else {
        EXPECT_EQ(r.body, first.body);
      }
    }
    // The header's name in any case, and a second header of the name.
    EXPECT_EQ(call("GET", path, {{"if-none-match", tag}}).status, 304);
    EXPECT_EQ(call("GET", path, {{"If-None-Match", "\"1\""}, {"If-None-Match", tag}}).status, 304);
  }
  // Every file its own tag.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
  // Errors carry none.
  EXPECT_EQ(call("GET", "/fonts/inter-700.woff2").header("ETag"), "");
}

// The page is self-contained: every address in it is a path of this
// program, never another host.
TEST(AssetsPage, AsksNoOtherHost) {
  const Asset* page = findAsset("index.html");
  ASSERT_NE(page, nullptr);
  std::string html(page->data());
  std::regex url(R"((?:src|href)\s*=\s*["']([^"']*)["']|url\(\s*["']?([^"')]*))");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), url); it != std::sregex_iterator(); ++it) {
    std::string u = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    seen.push_back(u);
    EXPECT_TRUE(u.starts_with("/") && !u.starts_with("//")) << u;
  }
  EXPECT_GE(seen.size(), 5u);  // the icon and the four fonts
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);
}
