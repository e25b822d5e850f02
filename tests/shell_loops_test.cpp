// The web server's event loops: handing a loop to a fresh thread keeps its
// queued work and its pending operations, and the end of a burst of
// connections hands every loop over.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "shell_internal.h"

namespace zelvar {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A number for the calling thread, never given to another thread of this
// process (thread ids may come again once a thread has ended, as they do on
// Windows).
int threadSerial() {
  static std::atomic<int> last{0};
  thread_local const int mine = ++last;
  return mine;
}

std::future<int> threadOf(const asio::any_io_executor& ex) {
  auto p = std::make_shared<std::promise<int>>();
  asio::post(ex, [p] { p->set_value(threadSerial()); });
  return p->get_future();
}

template <class T>
T within5s(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  return f.get();
}

TEST(EventLoops, RenewHandsEachLoopToAFreshThreadWithItsWork) {
  eventLoops loops(2);
  auto ex = loops.executors();
  ASSERT_EQ(ex.size(), 2u);
  loops.start();

  // A timer that is waiting when the loop changes threads still completes
  // (it is due well after the hand-over).
  asio::steady_timer timer(ex[0], 3s);
  auto fired = std::make_shared<std::promise<int>>();
  timer.async_wait([fired](boost::system::error_code ec) {
    if (!ec) fired->set_value(threadSerial());
  });
  auto timerThread = fired->get_future();

  // Work queued before the renewal runs on the old threads. (Work queued
  // just after it may too: on Windows the loop stops only after everything
  // queued before its stop.)
  std::vector<std::future<int>> before, after;
  for (auto& e : ex) before.push_back(threadOf(e));
  loops.renew();
  auto end = std::chrono::steady_clock::now() + 5s;
  while (loops.threadsStarted() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(loops.threadsStarted(), 4u);
  for (auto& e : ex) after.push_back(threadOf(e));

  std::set<int> old, fresh;
  for (int i = 0; i < 2; ++i) {
    auto b = within5s(before[i]);
    auto a = within5s(after[i]);
    EXPECT_NE(a, b) << "loop " << i << " kept its thread";
    old.insert(b);
    fresh.insert(a);
  }
  EXPECT_EQ(old.size(), 2u);
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.count(within5s(timerThread)), 1u) << "the waiting timer was lost or ran on an old thread";
}

TEST(EventLoops, EndingWhileTheLoopsChangeThreadsNeitherHangsNorLosesAThread) {
  for (int i = 0; i < 50; ++i) {
    eventLoops loops(2);
    loops.start();
    loops.renew();
    if (i % 2) std::this_thread::yield();
  }  // each destructor joins every thread it started, or the test hangs
}

// A client that sends one request and reads the reply's header.
class Client {
 public:
  explicit Client(int port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  }
  bool ask() {
    static const std::string req = "GET /t HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(req), ec);
    if (ec) return false;
    asio::read_until(sock_, buf_, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_end(buf_.data()));
    buf_.consume(buf_.size());
    return head.rfind("HTTP/1.1 200", 0) == 0;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  asio::streambuf buf_;
};

TEST(EventLoops, AfterABurstOfConnectionsTheServerGoesOnOnFreshThreads) {
  std::mutex mu;
  std::set<int> seen;
  eventLoops loops(2);  // ends before what its handler uses
  setAfterBurst([&loops] { loops.renew(); });
  asio::io_context accepting(1);
  tcp::acceptor acc(accepting, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acc.local_endpoint().port();
  RequestHandler h = [&](HttpRequest) -> asio::awaitable<HttpResponse> {
    {
      std::lock_guard g(mu);
      seen.insert(threadSerial());
    }
    co_return HttpResponse{};
  };
  auto served = asio::co_spawn(accepting, serveHttpOnEach(acc, h, loops.executors()), asio::use_future);
  loops.start();
  std::thread acceptThread([&] { accepting.run(); });

  // Seven open at once: not yet a burst.
  {
    std::vector<std::unique_ptr<Client>> few;
    for (int i = 0; i < 7; ++i) few.push_back(std::make_unique<Client>(port));
    for (auto& c : few) EXPECT_TRUE(c->ask());
  }
  // Eight open at once: once the last has closed, the loops change threads.
  {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(std::make_unique<Client>(port));
    for (auto& c : burst) EXPECT_TRUE(c->ask());
  }
  auto end = std::chrono::steady_clock::now() + 5s;
  while (loops.threadsStarted() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // a second renewal (after the seven) would show by now
  EXPECT_EQ(loops.threadsStarted(), 4u) << "the burst's end did not renew both loops once";

  std::set<int> before;
  {
    std::lock_guard g(mu);
    before.swap(seen);
  }
  EXPECT_EQ(before.size(), 2u);
  // Served as before, on the new threads.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Client(port).ask());
  {
    std::lock_guard g(mu);
    for (auto id : seen) EXPECT_EQ(before.count(id), 0u) << "a request ran on a thread of before the burst";
    EXPECT_FALSE(seen.empty());
  }

  setAfterBurst(nullptr);
  asio::post(accepting, [&] { acc.close(); });
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  acceptThread.join();
}

}  // namespace
}  // namespace zelvar
