// The HTTP request path without a connection: http_server::read_request reads the input as
// the server reads one request from a connection (header, framing checks, the body bound of
// the route table's plan), fed in pieces of a size the input picks. Many times faster than
// fuzz_http, so the parser and the limits get far more inputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_app.hpp"
#include "transport/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kestrum::serve::App app = fuzz::make_app();
    static const kestrum::http_server::Options opts;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 4096;
    (void)kestrum::http_server::read_request(input, app, opts, piece);
    return 0;
}
