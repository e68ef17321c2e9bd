// Request/reply exchanges against a loopback echo server: our stack (SOAP client, wire link,
// socket thread, message queue) beside a minimal blocking Boost.Asio client doing the same
// exchange (a fresh connection per request, request frame out, reply frame in).
//
// Our stack's owner thread pumps and then sleeps until a worker posts (a spinning pump starves the
// socket thread and the server on a small machine); the program's 10 ms pump tick is a choice of
// the host and would only add its own latency.
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/core_modules.h"
#include "core/soap/soap_client.h"
#include "tests/transport/loopback_server.h"

namespace {

using rq_test::loopback_server;

// Echoes every request payload back as the reply payload.
void echo_session(int fd) {
  rq_test::request_frame frame;
  if (!rq_test::read_request(fd, frame)) return;
  rq_test::write_all(fd, rq_test::reply_frame(frame.payload));
  rq_test::wait_peer_closed(fd, 5000);
}

class bench_handler : public Core_SOAPClient::InterfaceSOAPClientSimpleHandler {
public:
  bool on_soap_received(Core_Common::soap_client_received_t& received) override {
    reply_size = received.payload.size();
    done = true;
    return true;
  }
  void on_soap_error(const Core_Common::service_error_t&, const boost::system::error_code&) override {
    failed = true;
    done = true;
  }
  bool done = false, failed = false;
  size_t reply_size = 0;
};

void run_stack(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  loopback_server server(echo_session);
  Core_Common::register_core(Core_Common::host_kind::tray);
  Core_Common::start_all();
  {
    bench_handler handler;
    handler.set_servlet(8080);
    handler.soap_pool().set_servlet_host("127.0.0.1:" + std::to_string(server.port()), 8080);
    std::vector<char> payload(size, 'p');
    for (auto _ : state) {
      handler.done = false;
      handler.async_request(payload, "");
      while (!handler.done) {
        Core_Common::pump();
        // Sleep until a worker posts (timers here are the connect queue's, 1 ms late at most).
        if (!handler.done) Core_Common::wait_for_messages(1);
      }
      if (handler.failed || handler.reply_size != size) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  Core_Common::stop_all();
  Core_Common::release_all();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * size));
}

void run_plain(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  loopback_server server(echo_session);
  boost::asio::io_context io;
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), server.port());
  std::string frame;
  rq_test::put_be32(frame, 0);
  rq_test::put_be32(frame, static_cast<uint32_t>(size));
  frame.append(size, 'p');
  frame.append(2, '\0');
  std::vector<char> reply;
  for (auto _ : state) {
    boost::asio::ip::tcp::socket socket(io);
    socket.connect(endpoint);
    boost::asio::write(socket, boost::asio::buffer(frame));
    char header[8];
    boost::asio::read(socket, boost::asio::buffer(header));
    reply.resize(rq_test::get_be32(header + 4));
    boost::asio::read(socket, boost::asio::buffer(reply));
    socket.close();
    if (reply.size() != size) {
      state.SkipWithError("short reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * size));
}

// 1,000 sequential requests of 100 KB with 100 KB replies.
BENCHMARK(run_stack)->Name("stack/100KB")->Arg(100 * 1024)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(run_plain)->Name("plain_asio/100KB")->Arg(100 * 1024)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
// One request of 10 MB (10,000,000 bytes each way: the reply frame must stay within the link's
// 10 MiB receive limit), repeated a few times for a steadier figure.
BENCHMARK(run_stack)->Name("stack/10MB")->Arg(10000000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(run_plain)->Name("plain_asio/10MB")->Arg(10000000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
