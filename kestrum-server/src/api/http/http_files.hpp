// The file routes of the HTTP interface: attachment upload (streamed to disk) and download,
// avatars and the server icon, with the pure helpers they share (type sniffing, file name
// cleaning, the download headers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "transport/serve.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::http {

class RouteTable;

// Registers POST /api/v1/files, GET /api/v1/files/{id}, POST and DELETE /api/v1/avatar,
// GET /api/v1/avatars/{user_id} and GET and POST /api/v1/icon.
void add_file_routes(RouteTable& table);

inline constexpr std::uint64_t kImageLimit = 2097152;

// The query of an upload: ?channel_id=<i64>&filename=<text>, form-urlencoded.
struct UploadQuery {
    std::int64_t channel_id = 0;
    std::string filename;
};
// Reads the query text (without '?'); the error is the reader's description of the fault
// ("missing field `channel_id`", "duplicate field `filename`", ...). Other members are
// ignored.
std::expected<UploadQuery, std::string> parse_upload_query(std::string_view query);

// The value of the first content-length header as strict decimal (an optional leading '+');
// none without one or when it does not read as a number.
std::optional<std::uint64_t> content_length(const serve::RequestHead& head);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes; none otherwise.
std::optional<std::string_view> sniff_image_mime(std::string_view first_bytes);
// The audio types, by the first bytes and (for some) the cleaned file name's ending.
std::optional<std::string_view> sniff_audio_mime(std::string_view first_bytes,
                                                 std::string_view filename);
// The stored type of an upload: image, then audio, else "application/octet-stream".
std::string_view sniff_mime(std::string_view first_bytes, std::string_view filename);

// The cleaned file name of an upload; never empty.
std::string sanitize_filename(std::string_view name);

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) kept, every other byte as %XX (upper case).
std::string percent_encode_filename(std::string_view name);
// "inline" for a type starting with "image/", else "attachment", then
// "; filename*=UTF-8''<encoded name>".
std::string content_disposition(std::string_view mime, std::string_view filename);

// Streams the file at `path` with the download headers (nosniff, sandboxing CSP, a year of
// private immutable caching, the given type and disposition); at most `length` bytes are
// sent, and a file shorter than that ends the connection with a WARN. A file that cannot be
// opened answers NOT_FOUND "Datei nicht gefunden".
boost::asio::awaitable<serve::Reply> file_response(std::shared_ptr<ServerState> state,
                                                   std::filesystem::path path,
                                                   std::string content_type,
                                                   std::optional<std::string> disposition,
                                                   std::uint64_t length);
// Serves a stored avatar or icon by its name, typed by its first bytes; NOT_FOUND "Bild nicht
// gefunden" when it is missing or no image.
boost::asio::awaitable<serve::Reply> image_response(std::shared_ptr<ServerState> state,
                                                    std::string name);

}  // namespace kestrum::http
