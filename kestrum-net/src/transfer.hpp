// Downloads into a file and uploads from memory, both streamed in chunks with progress, and the
// rules that turn chunk reports into "net://progress" events. Transfers use an idle limit (no
// bytes for ClientLimits::transfer_idle) instead of the whole-request limit.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "error.hpp"
#include "http.hpp"

namespace kestrum::net {

inline constexpr std::uint64_t kDownloadEventStep = 262144;
inline constexpr std::size_t kUploadChunk = 65536;
// The most one read of a download hands to the file at once.
inline constexpr std::size_t kDownloadChunk = 262144;

// The payload of "net://progress": {"id":…,"done":n,"total":n|null}.
struct ProgressPayload {
    std::string id;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
};
std::string to_json(const ProgressPayload& p);
// Emits one event to every window; failures are the emitter's own business.
using EmitProgress = std::function<void(const ProgressPayload&)>;

// The part path beside `dest`: the final component's extension replaced by "part".
std::string part_path(std::string_view dest);

// An event each time more than 256 KiB arrived since the last one, and when done == total.
class DownloadEvents {
  public:
    DownloadEvents(std::string id, EmitProgress emit)
        : id_(std::move(id)), emit_(std::move(emit)) {}
    void on_chunk(std::uint64_t done, std::optional<std::uint64_t> total);

  private:
    std::string id_;
    EmitProgress emit_;
    std::uint64_t last_ = 0;
};

// An event for each new whole percent and at done == total; callable from any thread.
class UploadEvents {
  public:
    UploadEvents(std::string id, EmitProgress emit) : id_(std::move(id)), emit_(std::move(emit)) {}
    void on_chunk(std::uint64_t done, std::uint64_t total);

  private:
    std::string id_;
    EmitProgress emit_;
    std::mutex mutex_;
    std::uint64_t last_percent_ = UINT64_MAX;
};

// GET `path` into `dest`, which the caller has been granted. A status other than 200 is
// returned as it is and touches no file. The body goes into a uniquely named part file in
// dest's folder (O_CREAT|O_EXCL|O_NOFOLLOW), which is fsynced and renamed over dest, and the
// folder fsynced; on any failure the part file is removed and dest stays as it was. File work
// runs on `files` (the blocking pool).
boost::asio::awaitable<NetResult<std::uint16_t>> download(
    PinnedClient client, std::string path, std::string token, std::string dest,
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress,
    boost::asio::any_io_executor files);

// POST `data` as application/octet-stream in chunks of 64 KiB; on_progress(done, total) once
// per chunk handed to the connection, before it is written. Every status is an answer.
boost::asio::awaitable<NetResult<NetResponse>> upload(
    PinnedClient client, std::string path, std::string token, std::string data,
    std::function<void(std::uint64_t, std::uint64_t)> on_progress);

// The commands.
boost::asio::awaitable<NetResult<std::uint16_t>> net_download(
    NetState& state, std::string address, std::optional<std::string> fingerprint, std::string path,
    std::string token, std::string dest, std::string download_id, EmitProgress emit,
    boost::asio::any_io_executor files);

// Looks a header of the command call up: its bytes, or none when absent.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;
struct UploadArgs {
    std::string address;
    std::optional<std::string> fingerprint;
    std::string path;
    std::string token;
    std::string upload_id;
    std::string body;
};
// Reads the call at once (headers first, then the body): "x-address", "x-path" and "x-token"
// are required, "x-fingerprint" and "x-upload-id" optional; a value counts only when every
// byte is a tab or 0x20..0x7E. `raw_body` is none when the call carried a JSON object.
NetResult<UploadArgs> read_upload_args(const HeaderLookup& headers,
                                       std::optional<std::string> raw_body);
boost::asio::awaitable<NetResult<NetHttpReply>> net_upload(NetState& state, UploadArgs args,
                                                           EmitProgress emit);

}  // namespace kestrum::net
