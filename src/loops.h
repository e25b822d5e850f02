#pragma once
// Event loops, each run by one thread of its own. The program runs all its
// work on a few of them: the work on one loop is in sequence, so nothing on
// it needs a strand, and nothing is handed from thread to thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace zelvar {

// Runs ioc until it stops or runs out of work; a task that lets an exception
// escape does not take the thread with it.
void runLoop(boost::asio::io_context& ioc);

class eventLoops {
 public:
  explicit eventLoops(unsigned n);
  eventLoops(const eventLoops&) = delete;
  eventLoops& operator=(const eventLoops&) = delete;
  // Stops the loops and waits for their threads.
  ~eventLoops();

  // The executor of loop i (0 to n - 1).
  boost::asio::any_io_executor executor(unsigned i);
  // The executors of loops first to n - 1.
  std::vector<boost::asio::any_io_executor> executors(unsigned first = 0);
  // Starts one thread per loop. Work may be queued on the loops before.
  void start();
  // Stops the loops and waits for their threads; what is queued on them
  // stays until they are destroyed.
  void stop();

 private:
  struct loop {
    boost::asio::io_context ctx{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(ctx);
    std::thread thread;
  };
  std::vector<std::unique_ptr<loop>> loops_;
};

}  // namespace zelvar
