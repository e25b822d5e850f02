// The TCP input's line splitting through readLines, with the reads cut at
// sizes taken from the input: the first byte says how many size bytes follow
// (each a read of 1 to 256 bytes, used in turn), the rest is the stream. The
// lines (a run of markers counted as one) and the byte counts must be the
// same as when the stream arrives in reads of the full buffer size.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_common.h"
#include "source_internal.h"

using namespace zelvar;
namespace asio = boost::asio;

namespace {

struct run {
  std::vector<std::string> lines;  // consecutive markers as one
  std::size_t bytes = 0;
  int reads = 0;
};

run split(std::string_view stream, const std::vector<std::size_t>& sizes) {
  asio::io_context ctx;
  run out;
  std::size_t pos = 0, turn = 0;
  auto read = [&](asio::mutable_buffer b) -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    if (pos == stream.size()) co_return std::tuple{boost::system::error_code(asio::error::eof), std::size_t{0}};
    std::size_t n = std::min({b.size(), stream.size() - pos, sizes[turn++ % sizes.size()]});
    std::memcpy(b.data(), stream.data() + pos, n);
    pos += n;
    co_return std::tuple{boost::system::error_code(), n};
  };
  auto before = [&] { ++out.reads; };
  auto line = [&](std::string_view text, std::size_t n) {
    if (n > 0) {
      ZELVAR_FUZZ_CHECK(text.empty());
      out.bytes += n;
      return;
    }
    ZELVAR_FUZZ_CHECK(!text.empty() && text.size() <= kMaxLine);
    ZELVAR_FUZZ_CHECK(text.find_first_of("\r\n") == std::string_view::npos);
    if (text == kLineMarker && !out.lines.empty() && out.lines.back() == kLineMarker) return;
    out.lines.emplace_back(text);
  };
  auto fut = asio::co_spawn(ctx, readLines(read, before, line), asio::use_future);
  ctx.run();
  ZELVAR_FUZZ_CHECK(fut.get() == asio::error::eof);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Slicer in(data, size);
  std::size_t n = in.byte() % 16;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < n; ++i) sizes.push_back(std::size_t{in.byte()} + 1);
  if (sizes.empty()) sizes.push_back(kReadSize);
  std::string_view stream = in.rest();
  run cut = split(stream, sizes);
  run whole = split(stream, {kReadSize});
  ZELVAR_FUZZ_CHECK(cut.lines == whole.lines);
  ZELVAR_FUZZ_CHECK(cut.bytes == stream.size() && whole.bytes == stream.size());
  return 0;
}
