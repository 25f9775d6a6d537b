/*
 * Turns calls from the shell into work for kestrum::net and the results into replies. Task
 * commands pass a coroutine and a small answer function to start(), which runs the coroutine on
 * the shell's executor and sends the reply from its completion handler. The reply and the
 * arguments are moved along, because the work goes on after the command returns. Downloads and
 * uploads can be refused before any work is spawned.
 */
#include "net/net_cmd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "http.hpp"
#include "transfer.hpp"
#include "ws.hpp"

namespace quendra::net_cmd {

namespace asio = boost::asio;
namespace kn = kestrum::net;

namespace {

// Used for early refusals as well as for failed tasks, so both reach the caller in the same JSON
// form.
void fail(lib::Reply& reply, const kn::NetError& e) {
    reply.fail_json(kn::to_json(e));
}

// Runs `work` on the shell's executor; its success goes through `answer`, its NetError (or an
// escaped exception) is the failure.
template <class T, class Answer>
void start(lib::Shell& shell, lib::Reply reply, asio::awaitable<kn::NetResult<T>> work,
           Answer answer) {
    // The handler owns the reply until the work ends. It is mutable because answering needs
    // non-const access to the captured reply.
    asio::co_spawn(shell.executor, std::move(work),
                   [reply = std::move(reply), answer = std::move(answer)](
                       std::exception_ptr ex, kn::NetResult<T> result) mutable {
                       // Checked first: after an exception, `result` is only a default value and
                       // says nothing about the work. The exception's own text is not passed on.
                       if (ex) return fail(reply, kn::NetError::connect("background task failed"));
                       if (!result) return fail(reply, result.error());
                       // A void result has no value to move out, so its answer function takes the
                       // reply alone.
                       if constexpr (std::is_void_v<T>) {
                           answer(reply);
                       } else {
                           answer(reply, std::move(*result));
                       }
                   });
}

// Progress events to every window; the emitter keeps its own handle of the window layer.
kn::EmitProgress progress_to_all(const lib::Shell& shell) {
    return [app = shell.app](const kn::ProgressPayload& p) {
        app->emit_all(std::string(kProgressEvent), kn::to_json(p));
    };
}

}  // namespace

void net_bytes(lib::Shell& shell, NetState& state, lib::Reply reply, std::string address,
               std::optional<std::string> fingerprint, std::string path,
               std::optional<std::string> token) {
    // The body goes to ok_raw as it came, while the other commands answer with JSON text.
    start(shell, std::move(reply),
          kn::net_bytes(state.net, std::move(address), std::move(fingerprint), std::move(path),
                        std::move(token)),
          [](lib::Reply& r, std::string body) { r.ok_raw(std::move(body)); });
}

void net_http(lib::Shell& shell, NetState& state, lib::Reply reply, std::string address,
              std::optional<std::string> fingerprint, std::string method, std::string path,
              std::optional<std::string> token, std::optional<std::string> body) {
    // A response such as 404 is a success here and keeps its status and body; only a NetError
    // takes the failure path.
    start(shell, std::move(reply),
          kn::net_http(state.net, std::move(address), std::move(fingerprint), std::move(method),
                       std::move(path), std::move(token), std::move(body)),
          [](lib::Reply& r, kn::NetHttpReply answer) { r.ok_json(kn::to_json(answer)); });
}

void net_download(lib::Shell& shell, NetState& state, lib::Reply reply, std::string address,
                  std::optional<std::string> fingerprint, std::string path, std::string token,
                  std::string dest, std::string download_id) {
    // Must come before `dest` is moved into the task. The grant is spent even if the download
    // fails later, so a retry to the same path needs a new one.
    if (!shell.saves.take_grant(dest)) {
        return fail(reply, kn::NetError::bad_url(std::string(kDestNotGranted)));
    }
    // File work goes to the pool in `state.files`, apart from the executor that runs the
    // coroutine. A status of 200 is answered as 200, which is already a valid JSON number.
    start(shell, std::move(reply),
          kn::net_download(state.net, std::move(address), std::move(fingerprint), std::move(path),
                           std::move(token), std::move(dest), std::move(download_id),
                           progress_to_all(shell), state.files.get_executor()),
          [](lib::Reply& r, std::uint16_t status) { r.ok_json(std::to_string(status)); });
}

void net_upload(lib::Shell& shell, NetState& state, lib::Reply reply, const lib::RawRequest* raw) {
    // Holds the bare request pointer, so it is used only during this call and not handed to the
    // task.
    const kn::HeaderLookup headers = [raw](std::string_view name) -> std::optional<std::string> {
        // Without a raw request all headers look absent and the body is empty too, which leaves
        // the refusal to read_upload_args.
        if (!raw) return std::nullopt;
        auto it = raw->headers.find(std::string(name));
        if (it == raw->headers.end()) return std::nullopt;
        return it->second;
    };
    // The call's body is copied into the command's own buffer: the task outlives the call.
    auto args = kn::read_upload_args(
        headers, raw ? std::optional<std::string>(raw->body) : std::optional<std::string>());
    // Bad arguments are answered at once, before anything is spawned.
    if (!args) return fail(reply, args.error());
    start(shell, std::move(reply),
          kn::net_upload(state.net, std::move(*args), progress_to_all(shell)),
          [](lib::Reply& r, kn::NetHttpReply answer) { r.ok_json(kn::to_json(answer)); });
}

void ws_open(lib::Shell& shell, NetState& state, lib::Reply reply, std::string window,
             std::string id, std::string address, std::optional<std::string> fingerprint,
             lib::Channel on_event) {
    // The sink owns the window name, the channel number and a handle of the window layer, as
    // events may arrive long after this call has returned.
    kn::EventSink sink = [app = shell.app, window = std::move(window),
                          channel = on_event.id](const std::string& json) {
        // The result tells the networking library whether the view is still there.
        return app->send_channel(window, channel, json);
    };
    start(shell, std::move(reply),
          kn::ws_open(state.net, std::move(id), std::move(address), std::move(fingerprint),
                      std::move(sink)),
          [](lib::Reply& r) { r.ok_json("null"); });
}

// Takes the reply by reference because it answers before returning; no task needs to own it.
void ws_send(NetState& state, lib::Reply& reply, std::string_view id, std::string text) {
    if (auto sent = kn::ws_send(state.net, id, std::move(text)); !sent) {
        // The error here is plain text, not a NetError object as in the task commands.
        return reply.fail_text(sent.error());
    }
    reply.ok_json("null");
}

void ws_close(NetState& state, lib::Reply& reply, std::string_view id) {
    // No result is looked at, so the answer is the same whether or not `id` names an open
    // connection.
    kn::ws_close(state.net, id);
    reply.ok_json("null");
}

}  // namespace quendra::net_cmd
