// The run loop of a runtime thread.
#pragma once

#include <boost/asio/io_context.hpp>

namespace kestrum::run_loop {

// Runs `io` on the calling thread until it is out of work or stopped. A handler that throws
// is logged (ERROR "runtime handler failed") and the loop goes on with the next one, so one
// fault never ends the thread, nor every server the runtime carries.
void run_logged(boost::asio::io_context& io);

}  // namespace kestrum::run_loop
