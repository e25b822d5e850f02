// The settings page, fonts and icon as the router serves them (with the
// headers that keep other pages from framing them), and the
// compiled-in files themselves (the icon's directory of images, the fonts'
// format, the page's own promises: no request to another host).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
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

  HttpResponse call(std::string method, std::string target) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = {{"Host", "127.0.0.1:10190"}, {"Content-Type", "application/json"}};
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
      {"inter 400", "GET", "/fonts/inter-400.woff2", 200, "font/woff2", "no-cache"},
      {"inter 500", "GET", "/fonts/inter-500.woff2", 200, "font/woff2", "no-cache"},
      {"inter 600", "GET", "/fonts/inter-600.woff2", 200, "font/woff2", "no-cache"},
      {"roboto mono 400", "GET", "/fonts/roboto-mono-400.woff2", 200, "font/woff2", "no-cache"},
      {"the fonts folder", "GET", "/fonts/", 404, "text/plain; charset=utf-8", ""},
      {"an unknown font", "GET", "/fonts/inter-700.woff2", 404, "text/plain; charset=utf-8", ""},
      {"the licence is not served", "GET", "/fonts/LICENSE-Inter.txt", 404, "text/plain; charset=utf-8", ""},
      {"the page is not a font", "GET", "/fonts/../index.html", 301, "", ""},
      {"icon", "GET", "/favicon.ico", 200, "image/x-icon", "no-cache"},
      {"icon by POST", "POST", "/favicon.ico", 200, "image/x-icon", "no-cache"},
      {"icon by DELETE", "DELETE", "/favicon.ico", 200, "image/x-icon", "no-cache"},
      {"icon by HEAD", "HEAD", "/favicon.ico", 200, "image/x-icon", "no-cache"},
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

// The icon directory: five uncompressed 32-bit images of 16 to 64 pixels,
// each a bitmap (not PNG) whose header agrees with the directory entry.
TEST_F(AssetsTest, IconHoldsFiveUncompressed32BitImages) {
  std::string ico = call("GET", "/favicon.ico").body;
  ASSERT_GE(ico.size(), 6u + 5 * 16);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);  // icon, not cursor
  ASSERT_EQ(le16(ico, 4), 5);
  std::vector<int> sizes;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::size_t e = 6 + 16 * static_cast<std::size_t>(i);
    int w = static_cast<unsigned char>(ico[e]), h = static_cast<unsigned char>(ico[e + 1]);
    EXPECT_EQ(w, h);
    sizes.push_back(w);
    EXPECT_EQ(le16(ico, e + 4), 1);   // planes
    EXPECT_EQ(le16(ico, e + 6), 32);  // bits per pixel
    std::uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
    ASSERT_LE(static_cast<std::size_t>(off) + len, ico.size());
    // BITMAPINFOHEADER: 40 bytes, height doubled for the AND mask, BI_RGB.
    EXPECT_EQ(le32(ico, off), 40u);
    EXPECT_EQ(le32(ico, off + 4), static_cast<std::uint32_t>(w));
    EXPECT_EQ(le32(ico, off + 8), static_cast<std::uint32_t>(2 * h));
    EXPECT_EQ(le16(ico, off + 14), 32);
    EXPECT_EQ(le32(ico, off + 16), 0u);
    std::size_t mask = static_cast<std::size_t>((w + 31) / 32 * 4) * static_cast<std::size_t>(h);
    EXPECT_EQ(len, 40u + static_cast<std::uint32_t>(w * h * 4) + mask);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64}));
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
