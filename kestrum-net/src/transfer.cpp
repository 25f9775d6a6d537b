/*
 * Streams a response body into a file and a request body out of memory, and thins the byte counts
 * of both into progress events. The net_ functions look up the client and wrap an event filter in
 * a callback; the plain functions beneath them hand the real steps to on_own_strand. Each steps
 * coroutine builds the target, checks the token, opens a connection and then runs one generic
 * lambda over either the TLS or the plain stream. The timer is armed anew as bytes move, not once
 * per transfer. A download alternates between socket reads and file work on a second executor.
 */
#include "transfer.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "connection.hpp"
#include "exchange.hpp"

namespace kestrum::net {

namespace http = beast::http;
namespace fs = std::filesystem;
// Makes each awaited operation return its error code as part of a tuple instead of throwing, so
// that the steps below can classify it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The id is dumped with the replace handler, because nlohmann's default handler throws on invalid
// UTF-8. The numbers need no escaping: id "a", done 5 and no total give
// {"id":"a","done":5,"total":null}.
std::string to_json(const ProgressPayload& p) {
    return "{\"id\":" +
           nlohmann::json(p.id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ",\"done\":" + std::to_string(p.done) +
           ",\"total\":" + (p.total ? std::to_string(*p.total) : std::string("null")) + "}";
}

// Splits at the last slash and then at the last dot of the final component: "/a/b.tar.gz" becomes
// "/a/b.tar.part". A leading dot does not count as an extension, so ".profile" becomes
// ".profile.part". Trailing slashes are dropped first.
std::string part_path(std::string_view dest) {
    std::string_view trimmed = dest;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    const std::string_view dir =
        slash == std::string_view::npos ? "" : trimmed.substr(0, slash + 1);
    const std::string_view name =
        slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    // With no usable final component, as in "/" or "..", dest comes back unchanged and therefore
    // without the added ending.
    if (name.empty() || name == "/" || name == "." || name == "..") return std::string(dest);
    const auto dot = name.rfind('.');
    std::string stem(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
    return std::string(dir) + stem + ".part";
}

void DownloadEvents::on_chunk(std::uint64_t done, std::optional<std::uint64_t> total) {
    // The comparison keeps the unsigned subtraction from wrapping round should done ever be
    // smaller than at the last event.
    const std::uint64_t since = done > last_ ? done - last_ : 0;
    // The step must be exceeded, not just reached: from 0, a report of 262144 stays silent, while
    // 300000 emits and becomes the new base. Without a known total the closing event is missing,
    // so the last bytes may go unreported.
    if (since > kDownloadEventStep || (total && *total == done)) {
        last_ = done;
        if (emit_) emit_(ProgressPayload{id_, done, total});
    }
}

void UploadEvents::on_chunk(std::uint64_t done, std::uint64_t total) {
    // Whole percents by integer division: 65536 of 10485760 bytes is 0, 131072 is 1. An empty
    // upload counts as 100, which also avoids dividing by zero.
    const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
    std::lock_guard lock(mutex_);
    // last_percent_ starts at UINT64_MAX, which no percentage equals, so the first report emits
    // even at 0 percent.
    if (done == total || percent != last_percent_) {
        last_percent_ = percent;
        // Emitted with the mutex held, which keeps events from several threads in order. The
        // emitter must not call back into this object, since the mutex is not recursive.
        if (emit_) emit_(ProgressPayload{id_, done, total});
    }
}

namespace {

// Runs `f` on the blocking executor; awaiting the result resumes on the caller's executor.
// Not a coroutine itself, so `f` is never a coroutine parameter.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_files(asio::any_io_executor files, F f) {
    // The callable is moved into the spawned lambda, which co_spawn keeps alive until its
    // coroutine has finished; an exception from f is rethrown to the awaiting coroutine.
    return asio::co_spawn(
        files,
        [f = std::move(f)]() mutable -> asio::awaitable<std::invoke_result_t<F>> { co_return f(); },
        asio::use_awaitable);
}

// A unique part file name beside dest, from the part path with a random infix.
std::string unique_part_path(const std::string& dest) {
    // For "/d/movie.mp4" this yields "/d/movie.part"; the ending is cut off below and the result
    // is "/d/movie.", 16 hex digits and ".part".
    std::string base = part_path(dest);
    unsigned char r[8];
    RAND_bytes(r, sizeof r);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string infix;
    for (unsigned char b : r) {
        infix += kHex[b >> 4];
        infix += kHex[b & 15];
    }
    // The check matters because part_path may have returned dest unchanged, with no ending to
    // remove.
    if (base.ends_with(".part")) base.resize(base.size() - 5);
    // A name too long to take the additions is cut at a character's start, so every name the
    // folder can hold can be downloaded to.
    const std::string suffix = "." + infix + ".part";
    const auto slash = base.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    // NAME_MAX limits one path component, not the whole path, so lengths are measured from behind
    // the last slash. The suffix takes 1 + 16 + 5 = 22 bytes, which leaves 233 where NAME_MAX is
    // 255.
    const std::size_t room = NAME_MAX - suffix.size();
    if (base.size() - start > room) {
        // base[cut] exists because the name is longer than room. Bytes of the form 10xxxxxx
        // continue a UTF-8 character, so the cut moves back until it stands before a character's
        // first byte.
        std::size_t cut = start + room;
        while (cut > start && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return base + suffix;
}

// A bare file name has an empty parent path, which open() would reject; "." stands for the same
// folder.
std::string dir_of(const std::string& path) {
    auto parent = fs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// 0 on success, else errno.
int write_all(int fd, const char* data, std::size_t n) {
    // write() may take fewer bytes than offered, so the loop advances by what was taken. A call
    // interrupted by a signal is simply repeated.
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Takes over fd: it is closed on each path, so the caller must not close it again. The data is
// synced before the rename, so that after a crash dest does not name a file whose contents had not
// reached the disk.
int finish_file(int fd, const char* part, const char* dest) {
    if (::fsync(fd) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (::close(fd) != 0) return errno;
    // Both names lie in the same folder, so the rename replaces dest in one step and readers see
    // either the old file or the new one.
    if (::rename(part, dest) != 0) return errno;
    // The rename itself is a change to the folder, which needs its own sync. dest is already the
    // new file here, so nothing from this point on changes the result.
    const int dir = ::open(dir_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

// Takes its arguments by value, so they live in the coroutine frame across each suspension. The
// target and the token are checked before a connection is opened.
asio::awaitable<NetResult<std::uint16_t>> download_steps(
    PinnedClient client, std::string path, std::string token, std::string dest,
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress,
    asio::any_io_executor files) {
    auto target = build_target(client, path);
    if (!target) co_return std::unexpected(target.error());
    if (!valid_header_value(token)) {
        co_return std::unexpected(classify_error(client, Failure::at(Failure::Stage::Build)));
    }
    const Timing timing = Timing::idle_limit(client.limits.transfer_idle);
    auto opened = co_await open_connection(client, timing, target->url);
    if (!opened) co_return std::unexpected(classify_error(client, opened.error()));
    Connection& conn = **opened;

    http::request<http::empty_body> req{http::verb::get, target->target, 11};
    req.set(http::field::host, client.authority);
    req.set(http::field::authorization, "Bearer " + token);

    // Generic because the TLS and the plain stream differ in type. It captures the frame's locals
    // by reference and must therefore be awaited inside this function, as both calls below do.
    auto run = [&](auto& stream) -> asio::awaitable<NetResult<std::uint16_t>> {
        auto fail = [&](Failure::Stage stage, boost::system::error_code ec) {
            return std::unexpected(
                classify_error(client, timing.fail(Failure::at(stage, target->url, ec))));
        };
        timing.arm(conn.lowest());
        auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
        (void)wn;
        if (wec) co_return fail(Failure::Stage::Send, wec);
        // Also carries over body bytes that arrived together with the header, so the same buffer
        // has to serve the reads that follow.
        beast::flat_buffer buffer(kMaxReadBuffer);
        http::response_parser<http::buffer_body> parser;
        // Beast's default limit would fail a large response. The body passes through one fixed
        // chunk, so its size does not drive memory use.
        parser.body_limit(boost::none);
        timing.arm(conn.lowest());
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        (void)hn;
        if (hec) co_return fail(Failure::Stage::Send, hec);
        const auto status = static_cast<std::uint16_t>(parser.get().result_int());
        if (status != 200) co_return status;
        // Stays empty when the response gives no Content-Length, as with chunked encoding;
        // progress then carries a null total.
        std::optional<std::uint64_t> total;
        if (auto len = parser.content_length()) total = *len;

        const std::string part = unique_part_path(dest);
        // The file lambdas capture only trivially destructible values: g++ 12 may destroy a
        // temporary with a destructor inside a co_await expression twice.
        const char* part_c = part.c_str();
        // Both pointers stay valid, since part and dest live in coroutine frames that outlast each
        // awaited file step.
        const char* dest_c = dest.c_str();
        const int fd = co_await on_files(files, [part_c] {
            const int f =
                ::open(part_c, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            // errno belongs to the thread that made the call, and this coroutine may resume on
            // another one, so it travels back as a negative number.
            return f >= 0 ? f : -errno;
        });
        if (fd < 0) co_return std::unexpected(NetError::connect(os_error_text(-fd)));
        // For failures while fd is still open: closes and removes the part file before handing the
        // error on. After finish_file the descriptor is gone, so that path only unlinks.
        auto abandon = [&, fd](NetError e) -> asio::awaitable<NetResult<std::uint16_t>> {
            co_await on_files(files, [part_c, fd] {
                ::close(fd);
                ::unlink(part_c);
                return 0;
            });
            co_return std::unexpected(std::move(e));
        };

        std::vector<char> chunk(kDownloadChunk);
        std::uint64_t done = 0;
        while (!parser.is_done()) {
            // The parser writes straight into chunk and lowers size as it goes, so both fields are
            // reset for each round.
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            // The chunk fills over several socket reads, each armed on its own: the idle limit
            // counts the time without bytes, not the time to fill the chunk.
            boost::system::error_code rec;
            while (!rec && !parser.is_done() && parser.get().body().size > 0) {
                timing.arm(conn.lowest());
                auto [ec, rn] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
                (void)rn;
                // need_buffer means that chunk is full, not that the transfer failed; the bytes
                // are written out and the parser gets the space back.
                if (ec == http::error::need_buffer) break;
                rec = ec;
            }
            if (rec) {
                co_return co_await abandon(classify_error(
                    client, timing.fail(Failure::at(Failure::Stage::Body, target->url, rec))));
            }
            // size now holds the unused rest: with 62144 of 262144 left, 200000 bytes arrived.
            const std::size_t got = chunk.size() - parser.get().body().size;
            // A read can finish the message without adding body bytes; the loop condition then
            // ends the loop.
            if (got == 0) continue;
            // Capturing chunk by reference is sound because the coroutine stays suspended until
            // the write is over and does not refill it meanwhile.
            const int err = co_await on_files(
                files, [fd, &chunk, got] { return write_all(fd, chunk.data(), got); });
            if (err != 0) co_return co_await abandon(NetError::connect(os_error_text(err)));
            done += got;
            if (on_progress) on_progress(done, total);
        }
        // Also reached with an empty body, in which case dest becomes an empty file.
        const int err = co_await on_files(
            files, [fd, part_c, dest_c] { return finish_file(fd, part_c, dest_c); });
        if (err != 0) {
            co_await on_files(files, [part_c] { return ::unlink(part_c); });
            co_return std::unexpected(NetError::connect(os_error_text(err)));
        }
        co_return std::uint16_t{200};
    };
    // Failures reported as error codes are already results; this turns what is thrown, for example
    // by a file task, into one too.
    try {
        if (conn.tls) co_return co_await run(*conn.tls);
        co_return co_await run(*conn.plain);
    } catch (const std::exception&) {
        co_return std::unexpected(NetError::connect("background task failed"));
    }
}

asio::awaitable<NetResult<NetResponse>> upload_steps(
    PinnedClient client, std::string path, std::string token, std::string data,
    std::function<void(std::uint64_t, std::uint64_t)> on_progress) {
    auto target = build_target(client, path);
    if (!target) co_return std::unexpected(target.error());
    if (!valid_header_value(token)) {
        co_return std::unexpected(classify_error(client, Failure::at(Failure::Stage::Build)));
    }
    const Timing timing = Timing::idle_limit(client.limits.transfer_idle);
    auto opened = co_await open_connection(client, timing, target->url);
    if (!opened) co_return std::unexpected(classify_error(client, opened.error()));
    Connection& conn = **opened;

    const std::uint64_t total = data.size();
    http::request<http::empty_body> req{http::verb::post, target->target, 11};
    req.set(http::field::host, client.authority);
    req.set(http::field::authorization, "Bearer " + token);
    // The request type has an empty body, because the data is written by hand after the header.
    // The length must therefore be set explicitly, or the server could not tell where the body
    // ends.
    req.set(http::field::content_length, std::to_string(total));
    req.set(http::field::content_type, "application/octet-stream");

    auto run = [&](auto& stream) -> asio::awaitable<NetResult<NetResponse>> {
        auto fail = [&](boost::system::error_code ec) {
            return std::unexpected(classify_error(
                client, timing.fail(Failure::at(Failure::Stage::Send, target->url, ec))));
        };
        http::request_serializer<http::empty_body> sr{req};
        timing.arm(conn.lowest());
        auto [hec, hn] = co_await http::async_write_header(stream, sr, use_tuple);
        (void)hn;
        if (hec) co_return fail(hec);
        std::uint64_t sent = 0;
        std::size_t offset = 0;
        // The body runs at least once, so an empty upload still reports progress (0 of 0) without
        // writing to the socket.
        do {
            // 100000 bytes go out as chunks of 65536 and 34464.
            const std::size_t len = std::min(kUploadChunk, data.size() - offset);
            sent += len;
            if (on_progress) on_progress(sent, total);
            // One socket write per arm, so that a slow link that keeps taking bytes is not
            // cut off by the idle limit.
            for (std::size_t written = 0; written < len;) {
                timing.arm(conn.lowest());
                // May take only part of the chunk; written remembers how far it got, and the next
                // round offers the rest.
                auto [cec, cn] = co_await stream.async_write_some(
                    asio::buffer(data.data() + offset + written, len - written), use_tuple);
                if (cec) {
                    // A server that refuses the body answers before reading it and closes, so
                    // the write breaks off; an answer that came whole is the upload's answer.
                    // The failure is classified first, while its own time limit is armed; a
                    // write that timed out stays a timeout without waiting once more.
                    auto failed = fail(cec);
                    if (failed.error().kind == NetError::Kind::Timeout) co_return failed;
                    auto early = co_await read_answer(stream, conn, timing, target->url,
                                                      client.limits.max_body, false);
                    // If no whole answer could be read, the write's own failure is returned, not
                    // that of the reading.
                    if (early) co_return std::move(*early);
                    co_return failed;
                }
                written += cn;
            }
            offset += len;
        } while (offset < data.size());
        auto answer =
            co_await read_answer(stream, conn, timing, target->url, client.limits.max_body, false);
        if (!answer) co_return std::unexpected(classify_error(client, answer.error()));
        co_return std::move(*answer);
    };
    if (conn.tls) co_return co_await run(*conn.tls);
    co_return co_await run(*conn.plain);
}

}  // namespace

asio::awaitable<NetResult<std::uint16_t>> download(
    PinnedClient client, std::string path, std::string token, std::string dest,
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress,
    asio::any_io_executor files) {
    auto ex = co_await asio::this_coro::executor;
    auto running = on_own_strand(
        ex, download_steps(std::move(client), std::move(path), std::move(token), std::move(dest),
                           std::move(on_progress), std::move(files)));
    co_return co_await std::move(running);
}

asio::awaitable<NetResult<NetResponse>> upload(
    PinnedClient client, std::string path, std::string token, std::string data,
    std::function<void(std::uint64_t, std::uint64_t)> on_progress) {
    auto ex = co_await asio::this_coro::executor;
    auto running =
        on_own_strand(ex, upload_steps(std::move(client), std::move(path), std::move(token),
                                       std::move(data), std::move(on_progress)));
    co_return co_await std::move(running);
}

// The event filter sits behind a shared pointer because the callback is a std::function, which may
// be copied; all copies then count from the same last event.
asio::awaitable<NetResult<std::uint16_t>> net_download(NetState& state, std::string address,
                                                       std::optional<std::string> fingerprint,
                                                       std::string path, std::string token,
                                                       std::string dest, std::string download_id,
                                                       EmitProgress emit,
                                                       asio::any_io_executor files) {
    auto client = get_client(state, address, fingerprint);
    if (!client) co_return std::unexpected(client.error());
    auto events = std::make_shared<DownloadEvents>(std::move(download_id), std::move(emit));
    // Formed in a statement of its own: g++ 12 destroys the temporaries of a co_await
    // expression (here the callback and its captured events) twice.
    auto task = download(
        std::move(*client), std::move(path), std::move(token), std::move(dest),
        [events](std::uint64_t done, std::optional<std::uint64_t> total) {
            events->on_chunk(done, total);
        },
        std::move(files));
    co_return co_await std::move(task);
}

namespace {

// Reading bytes as unsigned places those from 0x80 up above the range instead of making them
// negative. A UTF-8 "ü" (C3 BC) therefore makes the whole value count as absent.
std::optional<std::string> readable_header(const HeaderLookup& headers, std::string_view name) {
    auto v = headers(name);
    if (!v) return std::nullopt;
    for (unsigned char c : *v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return v;
}

}  // namespace

NetResult<UploadArgs> read_upload_args(const HeaderLookup& headers,
                                       std::optional<std::string> raw_body) {
    auto address = readable_header(headers, "x-address");
    auto path = readable_header(headers, "x-path");
    auto token = readable_header(headers, "x-token");
    // The headers are judged before the body, so a call lacking both gets the message about the
    // parameters.
    if (!address || !path || !token) {
        return std::unexpected(NetError::bad_url("fehlende Upload-Parameter"));
    }
    if (!raw_body) return std::unexpected(NetError::bad_url("Upload erwartet Binärdaten"));
    UploadArgs a;
    a.address = std::move(*address);
    a.path = std::move(*path);
    a.token = std::move(*token);
    a.fingerprint = readable_header(headers, "x-fingerprint");
    a.upload_id = readable_header(headers, "x-upload-id").value_or("");
    a.body = std::move(*raw_body);
    return a;
}

asio::awaitable<NetResult<NetHttpReply>> net_upload(NetState& state, UploadArgs args,
                                                    EmitProgress emit) {
    auto client = get_client(state, args.address, args.fingerprint);
    if (!client) co_return std::unexpected(client.error());
    // UploadEvents holds a mutex and cannot be copied, while a std::function needs a copyable
    // callable; the shared pointer satisfies both.
    auto events = std::make_shared<UploadEvents>(std::move(args.upload_id), std::move(emit));
    // Formed apart from the co_await, as in net_download.
    auto task = upload(
        std::move(*client), std::move(args.path), std::move(args.token), std::move(args.body),
        [events](std::uint64_t done, std::uint64_t total) { events->on_chunk(done, total); });
    auto answer = co_await std::move(task);
    if (!answer) co_return std::unexpected(answer.error());
    // Any status the server sent is a successful reply here; errors are reserved for uploads that
    // got no answer.
    co_return NetHttpReply{answer->status, decode_lossy(answer->body)};
}

}  // namespace kestrum::net
