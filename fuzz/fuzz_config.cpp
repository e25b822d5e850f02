// Settings: the file as ConfigStore::Load reads it, and the form of the
// settings page as readConfigBody reads it (with Validate). The first input
// byte chooses which (even: file, odd: form). Whatever is accepted must be
// a fixed point of Validate and must come back unchanged from the file
// after a Save.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string_view>

#include "config.h"
#include "fuzz_common.h"
#include "server.h"
#include "source.h"
#include "state.h"

using namespace zelvar;

namespace {

bool same(const Config& a, const Config& b) {
  return a.Protocol == b.Protocol && a.Host == b.Host && a.Port == b.Port && a.Token == b.Token;
}

void checkAccepted(ConfigStore& store, const Config& c) {
  Config again = c;
  ZELVAR_FUZZ_CHECK(again.Validate().empty());
  ZELVAR_FUZZ_CHECK(same(again, c));
  ZELVAR_FUZZ_CHECK(store.Save(c).empty());
  auto [loaded, saved] = store.Load();
  ZELVAR_FUZZ_CHECK(saved);
  ZELVAR_FUZZ_CHECK(same(loaded, c));
}

struct world {
  boost::asio::io_context io;  // never run: nothing here starts an input
  std::string file = (fuzz::scratchDir() / "config.json").string();
  App app{10190, std::make_unique<ConfigStore>(file), std::make_unique<State>(), nullptr};
  world() {
    app.src = std::make_unique<Source>(*app.state, io.get_executor());
    // A saved Signal K server, so that a form may carry its token over.
    app.cfg.Protocol = "signalk";
    app.cfg.Host = "boat.local";
    app.cfg.Port = 3000;
    app.cfg.Token = "saved-token";
    app.hasCfg = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static world w;
  fuzz::Slicer in(data, size);
  const bool form = in.byte() & 1;
  std::string_view text = in.rest();
  if (!form) {
    {
      std::ofstream f(w.file, std::ios::binary | std::ios::trunc);
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto [c, saved] = w.app.store->Load();
    if (saved) checkAccepted(*w.app.store, c);
    else ZELVAR_FUZZ_CHECK(same(c, defaultConfig()));
    return 0;
  }
  HttpRequest r;
  r.method = "POST";
  r.target = "/api/config";
  r.body = std::string(text.substr(0, kBodyLimit));
  auto [c, msg] = w.app.readConfigBody(r);
  if (msg.empty()) checkAccepted(*w.app.store, c);
  return 0;
}
