#pragma once
// A strand of an executor, made cheap to copy where possible.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zelvar {

// A strand of the io_context's own executor fits in the small buffer of
// any_io_executor, whereas a strand of an any_io_executor does not: every
// copy of the executor (several per operation) would allocate.
inline boost::asio::any_io_executor cheapStrand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace zelvar
