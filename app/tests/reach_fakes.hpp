// Helpers of the reachability tests: a runtime with a blocking pool, a fake UPnP gateway (an
// SSDP responder and a SOAP server on loopback) that records what it is sent, a fake relay
// server speaking the tunnel protocol on loopback, and a sleep that records its waits.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/state.hpp"
#include "reach/upnp.hpp"

namespace quendra::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// A multi-threaded runtime and a blocking pool, as the shell has them.
class ReachRuntime {
  public:
    // The work guard keeps run() from returning while nothing is queued. The threads start in the
    // body, when the members they use have been built.
    explicit ReachRuntime(unsigned threads = 2) : work_(asio::make_work_guard(io_)), pool_(2) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // stop() makes run() return without waiting for suspended coroutines, so a task that never
    // ends can't block the joins. The io_context is the first member and thus destroyed last,
    // after the objects that refer to it.
    ~ReachRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        pool_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool::executor_type pool() { return pool_.get_executor(); }
    kestrum::Runtime runtime() { return {executor(), pool()}; }

    // Runs the coroutine on the runtime and waits for its value (at most `limit`).
    template <class T>
    T await(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // The future carries an exception out of the coroutine, and get() rethrows it in the test.
        // Call this from outside the runtime's threads, since it blocks the calling one.
        auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not finish in time";
            // Without a result there is no T to return, and the coroutine may still be using the
            // caller's locals, so the process ends instead of unwinding them.
            std::abort();
        }
        return f.get();
    }
    void await(asio::awaitable<void> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not finish in time";
            std::abort();
        }
        f.get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

// Waits until `cond` holds, polling; false after `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so the condition is checked even with a limit of zero or
    // after a long stall of this thread.
    return cond();
}

// A sleep for the tasks under test: records each wait; the first `free` waits pass at once,
// later ones wait until the test releases them (or the task is cancelled).
class TestSleep {
  public:
    explicit TestSleep(std::size_t free) : free_(free) {}
    // The coroutine reaches `this` through the closure, so both this object and the returned
    // function must outlive a wait in progress. The requested duration is recorded but not slept.
    reach::Sleep fn() {
        return [this](std::chrono::seconds d) -> asio::awaitable<bool> {
            std::size_t n;
            {
                std::lock_guard lock(mu_);
                waits_.push_back(d);
                // The number of this wait, counted from 1 and taken under the same lock as the
                // entry, so that concurrent waits get different numbers. With free = 2, waits 1
                // and 2 pass and wait 3 is held until release() raises the limit to 3.
                n = waits_.size();
            }
            if (n <= free_count()) co_return true;
            // Held: poll for a release, cancellable like a timer.
            for (;;) {
                {
                    std::lock_guard lock(mu_);
                    if (n <= free_) co_return true;
                }
                asio::steady_timer t(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(5));
                // Cancelling the task ends the timer with an error, which is reported as false:
                // the sleep did not run its course.
                auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
            }
        };
    }
    std::vector<std::chrono::seconds> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }
    std::size_t count() const { return waits().size(); }
    // Raises the limit for good, so a release may come before the wait it is meant for. From a
    // limit of 1, release(2) lets waits 2 and 3 pass and holds wait 4.
    void release(std::size_t more = 1) {
        std::lock_guard lock(mu_);
        free_ += more;
    }

  private:
    std::size_t free_count() const {
        std::lock_guard lock(mu_);
        return free_;
    }
    mutable std::mutex mu_;
    std::size_t free_;
    std::vector<std::chrono::seconds> waits_;
};

// ---- a UPnP gateway of our own --------------------------------------------------------------

inline std::string xml_value(const std::string& body, const std::string& name) {
    std::smatch m;
    // Takes the first element with exactly this tag, without attributes or child elements. An
    // absent element and an empty one both give an empty string. The name becomes part of the
    // pattern, so it must not contain regex characters.
    if (std::regex_search(body, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return m[1];
    return {};
}

// Answers a search with the address of its HTTP server, which then serves the device description
// and the SOAP actions. The coroutines run on one strand; the test thread shares the knobs and
// records with them through mu_. The runtime must keep running until this object is destroyed,
// because the destructor relies on it.
class FakeGateway {
  public:
    struct Call {
        std::string action;    // "AddPortMapping", ...
        std::string protocol;  // NewProtocol, when the action has one
        std::string body;
    };

    // Port 0 lets the system choose free ports, so several gateways can exist side by side. The
    // loops are spawned last because they may start on another thread at once and use the members.
    explicit FakeGateway(asio::any_io_executor io)
        : ex_(asio::make_strand(io)),
          ssdp_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          http_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ex_, ssdp_loop(), asio::detached);
        asio::co_spawn(ex_, http_loop(), asio::detached);
    }
    ~FakeGateway() {
        // The loops use the sockets on the strand, so they are closed there as well. Closing fails
        // the pending receive and accept, which ends both loops; the wait below is for that.
        asio::post(ex_, [this] {
            boost::system::error_code ec;
            ssdp_.close(ec);
            http_.close(ec);
            std::lock_guard lock(mu_);
            for (auto& st : stalled_) st->close(ec);
        });
        eventually([this] { return loops_.load() == 0; }, std::chrono::milliseconds(2000));
    }

    // Search options that reach this gateway, with short limits.
    reach::SearchOptions search(std::chrono::milliseconds whole = std::chrono::milliseconds(3000),
                                std::chrono::milliseconds each = std::chrono::milliseconds(1000)) {
        reach::SearchOptions o;
        o.local = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        // The search goes straight to this responder's loopback port instead of the multicast
        // group, so no real gateway on the network can answer.
        o.target = ssdp_.local_endpoint();
        o.whole = whole;
        o.each_wait = each;
        return o;
    }
    std::uint16_t http_port() const { return http_.local_endpoint().port(); }

    // Knobs, set before the traffic.
    void set(std::function<void(FakeGateway&)> f) {
        // The function runs with mu_ held and must only touch the knobs: calling calls(),
        // searches() or clear() from it would lock the same mutex twice.
        std::lock_guard lock(mu_);
        f(*this);
    }
    // When false, searches are still recorded but get no reply.
    bool answer_search = true;
    std::string description_path = "/rootDesc.xml";  // where the LOCATION points
    // Used both in the description and as the namespace of the SOAP answers, so the two agree.
    std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // When empty, GetExternalIPAddress still succeeds, but its answer lacks the address element.
    std::optional<std::string> external_ip = std::string("203.0.113.9");
    // The key needs the protocol if the request carries one: {"AddPortMapping TCP", 718} answers
    // that call with HTTP 500 and errorCode 718 and leaves the UDP mapping alone.
    std::map<std::string, int> refuse;  // "GetExternalIPAddress", "AddPortMapping TCP" ... -> code
    std::set<std::string> stall;        // actions ("description": its GET) that get no answer
    // Takes precedence over `refuse` for the same key.
    std::set<std::string> error_page;   // actions answered 404 with an HTML page, not SOAP
    // Actions ("description": its GET) answered with a body without end: kFloodBytes at
    // most, written until the reader goes away.
    std::set<std::string> flood;
    // 128 * 1048576 = 134217728 bytes, so a reader that never stops still lets the test come to an
    // end.
    static constexpr std::size_t kFloodBytes = std::size_t(128) << 20;

    std::vector<std::string> searches() const {
        std::lock_guard lock(mu_);
        return searches_;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Gives entries in the form of the knobs' keys, such as "AddPortMapping TCP", or the bare
    // action if the request named no protocol.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (auto& c : calls())
            out.push_back(c.protocol.empty() ? c.action : c.action + " " + c.protocol);
        return out;
    }
    // Bytes of the flooded answers that the reader took, and how many floods have ended.
    std::size_t flood_sent() const { return flood_sent_.load(); }
    int floods_ended() const { return floods_ended_.load(); }
    // Forgets the recorded traffic only; knobs and flood counters keep their values.
    void clear() {
        std::lock_guard lock(mu_);
        searches_.clear();
        calls_.clear();
    }

  private:
    asio::awaitable<void> ssdp_loop() {
        ++loops_;
        std::array<char, 2048> buf;
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await ssdp_.async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            std::string reply;
            {
                // The lock covers the record and the knobs and is gone before the reply is sent
                // and before the next suspension. A coroutine may resume on another thread, which
                // must not unlock this mutex.
                std::lock_guard lock(mu_);
                searches_.emplace_back(buf.data(), n);
                if (!answer_search) continue;
                reply =
                    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                    "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:fake\r\n"
                    "EXT:\r\nLOCATION: http://127.0.0.1:" +
                    std::to_string(http_.local_endpoint().port()) + description_path + "\r\n\r\n";
            }
            // A failed send is ignored; to the searcher it looks like a lost datagram.
            boost::system::error_code sec;
            ssdp_.send_to(asio::buffer(reply), from, 0, sec);
        }
        --loops_;
    }

    asio::awaitable<void> http_loop() {
        ++loops_;
        for (;;) {
            auto [ec, sock] = co_await http_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            // A coroutine per connection, so one that is flooded or stalled does not keep the next
            // from being accepted.
            asio::co_spawn(ex_, serve(std::move(sock)), asio::detached);
        }
        --loops_;
    }

    std::string description() {
        // The connection service sits two device levels below the root and follows a service of
        // another type, so a client has to walk the tree and choose by serviceType. The control
        // URLs are relative and must be resolved against the address of the description.
        return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>Fake</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>)" +
               service_type + R"(</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>)";
    }

    // An answer whose body never ends (no length, no chunks): written until the reader stops
    // taking it or kFloodBytes have gone out.
    asio::awaitable<void> flood_answer(tcp::socket sock) {
        // With neither a length nor chunked framing, an HTTP/1.1 body runs until the connection
        // closes, so the reader can't tell beforehand how much will come.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<?xml ";
        auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)hn;
        const std::string chunk(64 * 1024, 'x');
        // The counter is shared by the floods of this gateway, so the limit holds for their sum:
        // 2048 chunks of 64 KiB. If the header could not be written, the loop is skipped but the
        // flood still counts as ended.
        while (!hec && flood_sent_.load() < kFloodBytes) {
            auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk),
                                                      asio::as_tuple(asio::use_awaitable));
            // Added before the error check, because a failed write may have delivered part of its
            // chunk.
            flood_sent_ += n;
            if (ec) break;
        }
        ++floods_ended_;
    }

    asio::awaitable<void> serve(tcp::socket sock) {
        std::string data;
        auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(data), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // The read may go past the blank line, and n ends just behind it. With 300 bytes read, n =
        // 220 and Content-Length 200, the body starts with 80 bytes and 120 are still to be read.
        std::string head = data.substr(0, n);
        std::string body = data.substr(n);
        std::smatch m;
        std::size_t length = 0;
        if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
            length = std::stoul(m[1]);
        if (body.size() < length) {
            std::string rest(length - body.size(), '\0');
            auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(rest),
                                                       asio::as_tuple(asio::use_awaitable));
            // A client that closes before its announced body is complete gets no answer and leaves
            // no record.
            if (rec) co_return;
            body += rest.substr(0, rn);
        }
        int status = 200;
        std::string out;
        bool flooded = false;
        {
            // Nothing in this block suspends, so the mutex is unlocked by the thread that took it.
            // The answer is only composed here and written after the block.
            std::lock_guard lock(mu_);
            if (head.starts_with("GET ")) {
                if (flood.contains("description")) flooded = true;
                if (stall.contains("description")) {
                    // Keeping the socket holds the connection open without a byte of answer. Since
                    // this returns, a stall wins over a flood for the same request.
                    stalled_.push_back(std::make_shared<tcp::socket>(std::move(sock)));
                    co_return;
                }
                // The space after the path makes the match exact, so a longer path that starts the
                // same way gets the 404.
                if (head.starts_with("GET " + std::string("/rootDesc.xml") + " "))
                    out = description();
                else
                    status = 404;
            } else {
                std::string action;
                // Takes the letters after the '#': the header SOAPAction:
                // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" gives
                // AddPortMapping. Without a match the action stays empty, and the call is recorded
                // all the same.
                if (std::regex_search(
                        head, m,
                        std::regex("SOAPAction: *\"?[^#\"]*#([A-Za-z]+)", std::regex::icase)))
                    action = m[1];
                auto proto = xml_value(body, "NewProtocol");
                // Recorded before the knobs are consulted, so calls() also shows requests that are
                // then stalled, flooded or refused.
                calls_.push_back({action, proto, body});
                auto key = proto.empty() ? action : action + " " + proto;
                if (flood.contains(key)) flooded = true;
                if (stall.contains(key)) {
                    // Never answered; closed when the gateway goes.
                    stalled_.push_back(std::make_shared<tcp::socket>(std::move(sock)));
                    co_return;
                }
                auto refused = refuse.find(key);
                if (error_page.contains(key)) {
                    status = 404;
                    out = "<html><body>Not Found</body></html>";
                } else if (refused != refuse.end()) {
                    // UPnP reports a failed action as a SOAP fault with HTTP status 500; the
                    // actual reason is the errorCode in the detail.
                    status = 500;
                    out =
                        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>)" +
                        std::to_string(refused->second) +
                        R"(</errorCode><errorDescription>Refused</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)";
                } else {
                    std::string inner;
                    // Other actions succeed with an empty response element.
                    if (action == "GetExternalIPAddress" && external_ip)
                        inner = "<NewExternalIPAddress>" + *external_ip + "</NewExternalIPAddress>";
                    out =
                        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
                        action + "Response xmlns:u=\"" + service_type + "\">" + inner +
                        "</u:" + action + "Response></s:Body></s:Envelope>";
                }
            }
        }
        if (flooded) {
            co_await flood_answer(std::move(sock));
            co_return;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            (status == 200   ? " OK"
                             : status == 404 ? " Not Found"
                                             : " Internal Server Error") +
                            "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                            "Content-Length: " +
                            std::to_string(out.size()) + "\r\n\r\n" + out;
        // The client may be gone by now, so the result of the write is ignored.
        co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ig;
        sock.shutdown(tcp::socket::shutdown_both, ig);
    }

    asio::any_io_executor ex_;
    udp::socket ssdp_;
    tcp::acceptor http_;
    // Guards the knobs, the records and the stalled sockets.
    mutable std::mutex mu_;
    std::vector<std::string> searches_;
    std::vector<Call> calls_;
    std::vector<std::shared_ptr<tcp::socket>> stalled_;
    std::atomic<std::size_t> flood_sent_{0};
    std::atomic<int> floods_ended_{0};
    // How many of the two loops are running; the destructor waits for 0.
    std::atomic<int> loops_{0};
};

// ---- a relay server of our own ---------------------------------------------------------------

// Grants public ports on 127.0.0.1 and forwards their connections to the tunnel that holds
// them, as the public relay server does.
class FakeRelay {
  public:
    explicit FakeRelay(asio::any_io_executor io)
        : ex_(asio::make_strand(io)),
          control_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ex_, accept_loop(), asio::detached);
    }
    // Closing the listener ends the accept loop, and drop_all() ends the tunnels' loops and the
    // held connections. As this work is posted, the runtime must still be running.
    ~FakeRelay() {
        asio::post(ex_, [this] {
            boost::system::error_code ec;
            control_.close(ec);
            drop_all();
        });
        eventually([this] { return loops_.load() == 0; }, std::chrono::milliseconds(2000));
    }
    std::uint16_t control_port() const { return control_.local_endpoint().port(); }

    // Runs with mu_ held, so the function must not call members that take the lock themselves.
    void set(std::function<void(FakeRelay&)> f) {
        std::lock_guard lock(mu_);
        f(*this);
    }
    std::set<std::uint16_t> taken;  // answered "port already in use"
    // Checked before `taken`: a hello for a taken port still gets the challenge.
    bool challenge = false;         // asks for a secret
    bool hold_accepts = false;      // keeps every accepting connection open, forwarding nothing

    // Announces connections with these ids, as one write, on every open control connection.
    void announce(const std::vector<std::string>& ids) {
        // Each frame is JSON ended by a zero byte, so the ids a and b become two frames in one
        // buffer. A reader can receive both at once and must split them itself. These ids have no
        // waiting visitor: unless accepts are held, accepting one just closes the connection.
        std::string text;
        for (const auto& id : ids) {
            nlohmann::json announce;
            announce["Connection"] = id;
            text += announce.dump();
            text.push_back('\0');
        }
        asio::post(ex_, [this, text] {
            std::lock_guard lock(mu_);
            for (auto& c : clients_) {
                auto sock = c.control;
                // async_write returns before the data is sent, so the handler holds on to the text
                // and the socket until the write has finished.
                auto data = std::make_shared<std::string>(text);
                asio::async_write(*sock, asio::buffer(*data),
                                  [sock, data](boost::system::error_code, std::size_t) {});
            }
        });
    }
    // The held accepting connections: open now, most open at once, and the ids they accepted.
    std::size_t held_now() const {
        std::lock_guard lock(mu_);
        return held_.size();
    }
    // The peak stays when connections are released, so a test can check a limit afterwards.
    std::size_t held_most() const {
        std::lock_guard lock(mu_);
        return held_most_;
    }
    bool accepted(const std::string& id) const {
        std::lock_guard lock(mu_);
        return accepted_.contains(id);
    }
    // Resets every held connection.
    void release_held() {
        asio::post(ex_, [this] {
            std::lock_guard lock(mu_);
            for (auto& h : held_) {
                boost::system::error_code ec;
                // Lingering for zero seconds makes close() send a reset instead of an orderly end,
                // so the client sees an error and not an end of stream.
                h->set_option(asio::socket_base::linger(true, 0), ec);
                h->close(ec);
            }
            held_.clear();
        });
    }

    // The ports asked for in the hellos, in order.
    std::vector<std::uint16_t> hellos() const {
        // Includes hellos that were then challenged or refused.
        std::lock_guard lock(mu_);
        return hellos_;
    }
    // Ends every open control connection (the tunnels see their connection end).
    void drop_clients() {
        asio::post(ex_, [this] { drop_all(); });
    }

  private:
    // A tunnel with a granted port. Its hello() coroutine holds the same pointers, so drop_all()
    // can close both while that coroutine is still waiting on them.
    struct Client {
        std::shared_ptr<tcp::socket> control;
        std::shared_ptr<tcp::acceptor> public_port;
    };

    // Takes mu_ itself and must run on the strand, where the sockets are used. Closing the public
    // port fails the accept that hello() waits in, which ends that tunnel's coroutine.
    void drop_all() {
        std::lock_guard lock(mu_);
        for (auto& c : clients_) {
            boost::system::error_code ec;
            c.control->close(ec);
            c.public_port->close(ec);
        }
        clients_.clear();
        for (auto& h : held_) {
            boost::system::error_code ec;
            h->close(ec);
        }
        held_.clear();
    }

    static asio::awaitable<std::optional<nlohmann::json>> recv(tcp::socket& s, std::string& buf) {
        auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\0',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        // n includes the zero byte. From {"Hello":0}, a zero byte and "xy", n is 12: the frame is
        // the first 11 bytes, and "xy" stays in the buffer for whoever reads next.
        auto frame = buf.substr(0, n - 1);
        buf.erase(0, n);
        auto j = nlohmann::json::parse(frame, nullptr, false);
        // A frame that is not JSON is treated like a closed connection.
        if (j.is_discarded()) co_return std::nullopt;
        co_return j;
    }
    static asio::awaitable<void> send(tcp::socket& s, const nlohmann::json& j) {
        // The text lives in the coroutine until the write is done. A write error is not reported.
        auto text = j.dump();
        text.push_back('\0');
        co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> accept_loop() {
        ++loops_;
        for (;;) {
            auto [ec, sock] = co_await control_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            asio::co_spawn(ex_, control_conn(std::make_shared<tcp::socket>(std::move(sock))),
                           asio::detached);
        }
        --loops_;
    }

    asio::awaitable<void> control_conn(std::shared_ptr<tcp::socket> sock) {
        ++loops_;
        std::string buf;
        // The first frame decides what the connection is: Hello opens a tunnel and stays its
        // control connection, Accept turns it into the data path of one visitor. After anything
        // else it closes when the last pointer to the socket goes.
        auto first = co_await recv(*sock, buf);
        if (first && first->is_object() && first->contains("Hello")) {
            co_await hello(sock, (*first)["Hello"].get<std::uint16_t>());
        } else if (first && first->is_object() && first->contains("Accept")) {
            auto id = (*first)["Accept"].get<std::string>();
            // The buffer may already hold bytes that followed the Accept frame; they belong to the
            // visitor and are passed along.
            co_await accept(sock, std::move(id), std::move(buf));
        }
        --loops_;
    }

    asio::awaitable<void> hello(std::shared_ptr<tcp::socket> sock, std::uint16_t port) {
        bool in_use, ask_secret;
        {
            // The knobs are read together under one lock, so the answer rests on a single state of
            // them and no lock is held while sending.
            std::lock_guard lock(mu_);
            hellos_.push_back(port);
            in_use = taken.contains(port);
            ask_secret = challenge;
        }
        nlohmann::json answer;
        if (ask_secret) {
            answer["Challenge"] = "0c1f7a2e-1111-4222-8333-944455556666";
            co_await send(*sock, answer);
            co_return;
        }
        // Also the answer when the bind or listen below fails, so a port that is really occupied
        // looks the same as one listed in `taken`.
        answer["Error"] = "port already in use";
        if (in_use) {
            co_await send(*sock, answer);
            co_return;
        }
        auto pub = std::make_shared<tcp::acceptor>(ex_);
        boost::system::error_code ec;
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        pub->open(ep.protocol(), ec);
        // Lets a tunnel get the same port again soon after its earlier connections have closed.
        // Each call overwrites ec, but if open() failed, bind() fails as well, so checking from
        // there on is enough.
        pub->set_option(tcp::acceptor::reuse_address(true), ec);
        pub->bind(ep, ec);
        if (!ec) pub->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            co_await send(*sock, answer);
            co_return;
        }
        {
            std::lock_guard lock(mu_);
            // Registered before the port is granted, so drop_clients() already reaches a tunnel
            // that has just read its answer.
            clients_.push_back({sock, pub});
        }
        nlohmann::json granted, heartbeat = "Heartbeat";
        // Reports the port actually bound, which differs from the requested one when the hello
        // asked for port 0.
        granted["Hello"] = pub->local_endpoint().port();
        co_await send(*sock, granted);
        co_await send(*sock, heartbeat);
        for (;;) {
            auto [aec, conn] = co_await pub->async_accept(asio::as_tuple(asio::use_awaitable));
            if (aec) break;
            std::string id = "conn-" + std::to_string(++next_id_);
            {
                std::lock_guard lock(mu_);
                // Stored before the announcement goes out, because the tunnel may answer with its
                // Accept at once and accept() must find the visitor.
                pending_[id] = std::make_shared<tcp::socket>(std::move(conn));
            }
            nlohmann::json announce;
            announce["Connection"] = id;
            co_await send(*sock, announce);
        }
    }

    static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                      std::shared_ptr<tcp::socket> to) {
        std::array<char, 16384> b;
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(b),
                                                          asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            // The next read waits until this write is complete, so a slow receiver slows down the
            // sender instead of filling memory.
            auto [wec, w] = co_await asio::async_write(*to, asio::buffer(b.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
            if (wec) break;
        }
        boost::system::error_code ig;
        // Passes on only the end of this direction; the other one can still deliver, such as an
        // answer after the request has ended.
        to->shutdown(tcp::socket::shutdown_send, ig);
    }

    asio::awaitable<void> accept(std::shared_ptr<tcp::socket> sock, std::string id,
                                 std::string leftover) {
        std::shared_ptr<tcp::socket> visitor;
        {
            std::lock_guard lock(mu_);
            if (hold_accepts) {
                accepted_.insert(id);
                // The pointer in held_ keeps the connection open after this coroutine ends.
                held_.push_back(sock);
                held_most_ = std::max(held_most_, held_.size());
                co_return;
            }
            auto it = pending_.find(id);
            // An id serves one connection: it is removed when taken, so a second Accept for it, or
            // one for an unknown id, is closed without an answer.
            if (it == pending_.end()) co_return;
            visitor = it->second;
            pending_.erase(it);
        }
        // Must be written before the pumps start, or bytes read later would overtake these.
        if (!leftover.empty())
            co_await asio::async_write(*visitor, asio::buffer(leftover),
                                       asio::as_tuple(asio::use_awaitable));
        using namespace asio::experimental::awaitable_operators;
        // Waits for both directions. pump() handles its errors itself, so the failure of one does
        // not cancel the other.
        co_await (pump(sock, visitor) && pump(visitor, sock));
    }

    asio::any_io_executor ex_;
    tcp::acceptor control_;
    mutable std::mutex mu_;
    std::vector<std::uint16_t> hellos_;
    std::vector<Client> clients_;
    // Visitors that were announced and not yet accepted, by id.
    std::map<std::string, std::shared_ptr<tcp::socket>> pending_;
    std::vector<std::shared_ptr<tcp::socket>> held_;
    std::size_t held_most_ = 0;
    std::set<std::string> accepted_;
    // Shared by the tunnels of this relay, so ids such as conn-1 and conn-2 stay distinct across
    // them.
    std::atomic<int> next_id_{0};
    // Counts the accept loop and the control_conn() coroutines in progress; the destructor waits
    // for 0.
    std::atomic<int> loops_{0};
};

}  // namespace quendra::test
