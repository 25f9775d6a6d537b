/*
 * Handles uploading, storing and serving attachments, avatars and the server icon, with the
 * parsing, type sniffing and streaming these share. An upload is checked on its request head, its
 * body is streamed to disk, and only then does a database row or the settings name the file. An
 * old image file is removed once nothing names it. Downloads end in file_response, whose reply
 * pulls chunks from a shared Reading, first out of the page cache and then through the blocking
 * pool. Running attachment uploads share one byte count in ServerState, guarded by a mutex, so
 * parallel uploads cannot each claim the same free space.
 */
#include "api/http/http_files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <utility>

#include "api/hello.hpp"
#include "api/http/http.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/auth.hpp"
#include "storage/db.hpp"
#include "storage/files.hpp"
#include "storage/perms.hpp"
#include "storage/store.hpp"

namespace kestrum::http {

using serve::Reply;
using serve::Response;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctetStream = "application/octet-stream";
// A download is read and handed to the TLS layer in large pieces: fewer, larger writes.
constexpr std::size_t kDownloadChunk = 256 * 1024;
// Chunks read per trip to the blocking pool. The next trip starts as soon as one arrives, so
// up to two trips' worth is ready while the socket drains: a pool thread that is slow to get
// a core (a busy machine) does not leave the connection without data.
constexpr std::size_t kReadAhead = 4;

// ---- answers ----

Response json_answer(const nlohmann::json& value) {
    // dump() throws on strings that are not valid UTF-8, so text from a client has to be repaired
    // before it gets here; form_decode does that for the upload's filename.
    return serve::make_response(bhttp::status::ok, value.dump(), kJson);
}

Response error_answer(const ApiError& e) {
    return serve::make_response(static_cast<bhttp::status>(error::http_status(e.kind)),
                                error::http_body(e), kJson);
}

// A 404 without a JSON body, used where a member has no avatar or the server no icon. Refused
// attachments go through file_not_found instead.
Response empty_not_found() {
    return serve::make_response(bhttp::status::not_found);
}

// ---- session check ----

// The session check of a header-first request (only its header fields are looked at).
asio::awaitable<Result<UserRecord>> authenticate_head(ServerState& state,
                                                      const serve::RequestHead& head) {
    // A body-less request built from the head's fields, so the same authenticate serves streamed
    // uploads before their body is read. It is a local of this coroutine and therefore outlives
    // the awaited check that refers to it.
    serve::Request headers{head.base()};
    auto user = co_await http::authenticate(state, headers);
    co_return user;
}

// ---- text helpers ----

bool is_valid_header_value(std::string_view v) {
    // Taking each byte as unsigned char puts bytes from 0x80 up above 0x7E, so they are refused
    // along with CR, LF and DEL. An empty value passes.
    return std::all_of(v.begin(), v.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Form decoding: '+' is a blank, %XX a byte; a '%' without two hex digits stays as it is.
// Bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
    // Works on raw bytes, since one character may be spread over several escapes: "%C3%A4" is a
    // single letter only once both bytes are in place. That is why the UTF-8 check waits until the
    // end. For example "a+b%2Ec" gives "a b.c", while "100%" and "%4" come out unchanged.
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 &&
                   text::hex_digit_value(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 +
                                              text::hex_digit_value(s[i + 2])));
            // Skips the two hex digits; the loop's own ++i steps over the '%'.
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    if (utf8::valid(bytes)) return bytes;
    return utf8::replace_invalid(bytes);
}

// A signed 64-bit decimal as Rust's integer parser reads it, with its error texts.
std::expected<std::int64_t, std::string> parse_i64(std::string_view s) {
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    bool negative = false;
    std::string_view digits = s;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        digits.remove_prefix(1);
        // A lone sign is reported as a bad digit, not as an empty string.
        if (digits.empty()) return std::unexpected("invalid digit found in string");
    }
    // All characters are checked before any arithmetic, so a long number with a letter at its end
    // gives "invalid digit" and not an overflow error.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    }
    std::int64_t v = 0;
    for (char c : digits) {
        int d = c - '0';
        if (!negative) {
            // Tests before multiplying, because signed overflow is undefined. The maximum ends in
            // ...5807: with v = 922337203685477580 a next digit 7 passes, but 8 lowers the bound
            // to 922337203685477579 and is refused.
            if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
                return std::unexpected("number too large to fit in target type");
            }
            v = v * 10 + d;
        } else {
            // Negative numbers are built downwards from zero, since the minimum, ending in
            // ...5808, has no positive counterpart. With v = -922337203685477580 the digit 8 still
            // fits and 9 is refused.
            if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                return std::unexpected("number too small to fit in target type");
            }
            v = v * 10 - d;
        }
    }
    return v;
}

std::string too_large(std::uint64_t mb) {
    return "Datei ist größer als " + std::to_string(mb) + " MB";
}

// One answer for an unknown id, a missing file and a lack of access, so a client cannot learn from
// it whether an attachment exists.
ApiError file_not_found() {
    return error::not_found("Datei");
}

// ---- database units ----

struct StoredAttachment {
    std::string id;
    std::string filename;
    // Signed as the column is read; download_file clamps negative values to 0 before using it as a
    // length.
    std::int64_t size = 0;
    std::string mime;
    std::int64_t channel_id = 0;
    // Decides who may download: with a message, whoever may view the channel; without one, only
    // the uploader.
    std::optional<std::int64_t> message_id;
    std::int64_t uploader_id = 0;
};

// Has three outcomes: an error when the query or a column fails, an empty optional when no row has
// this id, and the filled record otherwise.
Result<std::optional<StoredAttachment>> find_attachment(db::Sql& c, const std::string& id) {
    auto row = TRY(c.query_row(
        "SELECT id, filename, size, mime, channel_id, message_id, uploader_id FROM attachments "
        "WHERE id=?1",
        id));
    if (!row) return std::optional<StoredAttachment>{};
    StoredAttachment a;
    // Columns are read by position, so these indexes must follow the order of the SELECT list.
    a.id = TRY(row->text(0));
    a.filename = TRY(row->text(1));
    a.size = TRY(row->int64(2));
    a.mime = TRY(row->text(3));
    a.channel_id = TRY(row->int64(4));
    a.message_id = TRY(row->opt_int64(5));
    a.uploader_id = TRY(row->int64(6));
    return std::optional<StoredAttachment>{std::move(a)};
}

// The previous avatar, after setting the new one (none: NULL). An account deleted since the
// session check gets none: nothing would ever remove the file its row named.
Result<std::optional<std::string>> swap_avatar(db::Sql& c, std::int64_t user,
                                               const std::optional<std::string>& name) {
    auto row = TRY(c.query_row("SELECT avatar, status FROM users WHERE id=?1", user));
    if (!row) return std::unexpected(error::from_db_error("user row missing"));
    if (TRY(row->text(1)) == "deleted") {
        return std::unexpected(
            error::make(ErrorKind::Unauthorized, "Sitzung ungültig oder abgelaufen"));
    }
    // Taken from the row read before the UPDATE, as afterwards the old name is gone from the table
    // and the caller could no longer find the file to remove.
    auto previous = TRY(row->opt_text(0));
    TRY(c.execute("UPDATE users SET avatar=?2 WHERE id=?1", user, name));
    return previous;
}

struct AvatarSwap {
    // Name of the file the caller has to remove once the swap is committed; empty if there was no
    // avatar.
    std::optional<std::string> previous;
    // The member as reloaded after the change, ready for broadcast_member.
    UserRecord user;
};

// Sets the avatar and reloads the member in one transaction, so a failed reload leaves the
// column as it was.
Result<AvatarSwap> swap_and_reload(db::Sql& c, std::int64_t user,
                                   const std::optional<std::string>& name) {
    // Each early return below leaves before commit(), which is why the commit comes last. Callers
    // delete the old image only after this function has succeeded, so a rolled-back row does not
    // name a deleted file.
    auto tx = TRY(db::Transaction::begin(c));
    AvatarSwap out;
    out.previous = TRY(swap_avatar(c, user, name));
    auto loaded = TRY(store::load_user(c, user));
    if (!loaded) return std::unexpected(error::from_db_error("user row missing"));
    out.user = std::move(*loaded);
    TRY(tx.commit());
    return out;
}

// ---- storage held by running uploads ----

// Space held for one running upload; given back when the upload ends in any way. A stored
// upload's row is written before this ends, so its bytes are never missing from the count.
class StorageHold {
  public:
    // A default hold has no state, so its destructor gives nothing back.
    StorageHold() = default;
    StorageHold(std::shared_ptr<ServerState> state, std::uint64_t bytes)
        : state_(std::move(state)), bytes_(bytes) {}
    // Moving empties the source's pointer, and its destructor then returns early. Without that the
    // same bytes would be subtracted twice when a grant is passed along in a Result.
    StorageHold(StorageHold&& o) noexcept
        : state_(std::move(o.state_)), bytes_(std::exchange(o.bytes_, 0)) {}
    // Assigning over a live hold would have to release its bytes first; with assignment deleted, a
    // hold keeps its claim until it is destroyed or moved from.
    StorageHold& operator=(StorageHold&&) = delete;
    StorageHold(const StorageHold&) = delete;
    ~StorageHold() {
        if (!state_) return;
        // Takes the mutex itself, so a hold must not be destroyed by code that already has
        // held_uploads.mu locked.
        std::lock_guard lock(state_->held_uploads.mu);
        state_->held_uploads.bytes -= bytes_;
    }

  private:
    std::shared_ptr<ServerState> state_;
    std::uint64_t bytes_ = 0;
};

// An upload let in: the space held for it and the most it may write.
struct StorageGrant {
    StorageHold hold;
    // Can be more than the bytes held: an upload that declared its length holds just that, while
    // this stays the smaller of the file limit and the space left.
    std::uint64_t limit = 0;
};

// The storage check of an attachment upload, in one unit of work: the stored rows plus what
// running uploads hold must leave room for the declared length (STORAGE_FULL otherwise). The
// upload then holds its declared length, or without one its whole limit (the file limit or
// the space left, the smaller). Units never interleave, so no other check or stored row comes
// between the count and the hold.
Result<StorageGrant> grant_storage(db::Sql& c, std::shared_ptr<ServerState> state,
                                   std::uint64_t quota, std::uint64_t file_limit,
                                   std::optional<std::uint64_t> declared) {
    const std::int64_t stored = TRY(store::attachment_storage_bytes(c));
    std::uint64_t limit = 0;
    std::uint64_t hold = 0;
    {
        auto& held = state->held_uploads;
        std::lock_guard lock(held.mu);
        // A negative sum counts as 0, as the cast would otherwise turn it into a huge number and
        // refuse every upload.
        const std::uint64_t in_use =
            (stored > 0 ? static_cast<std::uint64_t>(stored) : 0) + held.bytes;
        // With a quota of 100 MB, 70 stored and 20 held, a declared 15 MB is refused (105) and 10
        // MB just fits (100). An upload without a length counts as 0 here, so it gets through even
        // on a full store, but then with a limit of 0.
        if (in_use + declared.value_or(0) > quota) {
            return std::unexpected(
                error::make(ErrorKind::StorageFull, "Speicherplatz des Servers ist erschöpft"));
        }
        // Cannot wrap below zero, because the check above has shown in_use to be at most the
        // quota.
        const std::uint64_t left = quota - in_use;
        limit = std::min(file_limit, left);
        // Continuing with 90 MB in use and a file limit of 25 MB: the limit is 10 MB; a declared 4
        // MB holds 4, an undeclared body holds all 10, since it may grow that far.
        hold = declared.value_or(limit);
        held.bytes += hold;
    }
    // The hold takes over the bytes just added and becomes responsible for subtracting them. It is
    // built after the lock is released, and no step that can fail lies between.
    return StorageGrant{StorageHold(std::move(state), hold), limit};
}

// ---- image upload ----

asio::awaitable<Result<std::string>> store_image_upload(ServerState& state, std::string prefix,
                                                        serve::BodyReader& body) {
    // The random part gives each upload a name of its own, so a new image does not overwrite the
    // one still in use and the old file can be removed separately.
    std::string name = prefix + "-" + db::random_hex(8);
    auto path = files::image_path(state.uploads(), name);
    if (!path) co_return std::unexpected(error::internal());
    // Holds the body by reference; the reader sits in the calling handler's frame, which stays
    // alive while it awaits this coroutine.
    files::ChunkSource chunks = [&body] { return body.next(); };
    CO_TRY_AWAIT(stored,
                 files::stream_to_file(state.uploads(), std::move(chunks), *path, kImageLimit));
    // The type is judged by the stored bytes, not by what the client says. This can only happen
    // after writing, so a refused file has to be deleted again.
    if (!sniff_image_mime(stored->first_bytes)) {
        co_await files::remove_path(state.uploads(), *path);
        co_return std::unexpected(error::bad_request("Nur PNG, JPEG, GIF oder WebP sind erlaubt"));
    }
    // The file was made under its final name: its folder entry must be durable before the
    // user row or the settings name it.
    if (auto synced = co_await files::sync_folder(state.uploads(), path->parent_path()); !synced) {
        co_await files::remove_path(state.uploads(), *path);
        co_return std::unexpected(synced.error());
    }
    co_return name;
}

void broadcast_member(ServerState& state, const UserRecord& user) {
    nlohmann::json member;
    {
        // The block drops the cache handle before the broadcast, so the access cache is held only
        // while the JSON is built.
        auto cache = state.access.read();
        member = hello::member_json(state, *cache, user);
    }
    hub::broadcast_all(state.hub, hub::event_frame("member.updated", member));
}

// ---- handlers ----

asio::awaitable<Reply> upload_file(std::shared_ptr<ServerState> st, serve::StreamRequest r) {
    ServerState& state = *st;
    std::string_view target = r.head.target();
    auto q = target.find('?');
    auto query =
        parse_upload_query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
    // Comes before the rate limit and the session check, so a malformed query is answered with 400
    // as plain text even without a session.
    if (!query) {
        co_return serve::make_response(bhttp::status::bad_request,
                                       "Failed to deserialize query string: " + query.error(),
                                       kTextPlain);
    }
    // Counted by peer address, as no user is known yet; failed session checks therefore use up the
    // allowance too.
    if (!state.upload_limiter.allow(r.peer.address())) {
        co_return error_answer(ratelimit::rate_limited());
    }
    auto user = co_await authenticate_head(state, r.head);
    if (!user) co_return error_answer(user.error());
    // A copy taken once: the limits used further down stay the same even if the settings change
    // while the body is arriving.
    auto settings = lib::settings_snapshot(state);
    if (!settings.uploads_enabled) {
        co_return error_answer(error::make(ErrorKind::UploadsDisabled,
                                           "Dateiuploads sind auf diesem Server deaktiviert"));
    }
    {
        // The cache handle is confined to this block, so it is not held across the awaits that
        // follow.
        auto cache = state.access.read();
        auto bits = perms::channel_perms(*cache, user->id, query->channel_id);
        // Checked before ATTACH_FILES, so someone who cannot see the channel gets "not found" and
        // does not learn that it exists.
        if (!(bits & perms::VIEW_CHANNEL)) co_return error_answer(error::not_found("Kanal"));
        if (!(bits & perms::ATTACH_FILES)) co_return error_answer(error::permission_denied());
    }
    // Widened to 64 bits before multiplying: 4096 MB is already 4294967296 bytes, one more than 32
    // bits can hold.
    const std::uint64_t file_limit = std::uint64_t{settings.max_upload_mb} * 1048576;
    auto declared = content_length(r.head);
    // Refuses an oversized upload before any of its body is read; a length equal to the limit
    // passes. It also bounds the value that grant_storage adds to the bytes in use.
    if (declared && *declared > file_limit) {
        co_return error_answer(error::make(ErrorKind::TooLarge, too_large(settings.max_upload_mb)));
    }
    const std::uint64_t quota = std::uint64_t{settings.max_storage_mb} * 1048576;
    // Captures its values and the shared state by copy, so the unit does not depend on this
    // frame's locals when it runs.
    auto grant_unit = [st, quota, file_limit, declared](db::Sql& c) {
        return grant_storage(c, st, quota, file_limit, declared);
    };
    auto grant = co_await db::call(state.db, std::move(grant_unit));
    if (!grant) co_return error_answer(grant.error());
    const std::uint64_t limit = grant->limit;
    // Only the cleaned name is stored and sent back. The file on disk is named after the random
    // id, so the client's name has no part in the path.
    std::string filename = sanitize_filename(query->filename);
    std::string id = db::random_hex(16);
    auto tmp = files::temp_upload_path(state.uploads(), id);
    auto final_path = files::attachment_path(state.uploads(), id);
    if (!tmp || !final_path) co_return error_answer(error::internal());

    files::ChunkSource chunks = [&body = r.body] { return body.next(); };
    // The limit is enforced while writing, which is what bounds a body that declared no length.
    auto stored = co_await files::stream_to_file(state.uploads(), std::move(chunks), *tmp, limit);
    if (!stored) co_return error_answer(stored.error());
    std::string mime(sniff_mime(stored->first_bytes, filename));
    auto renamed = co_await files::rename_durably(state.uploads(), *tmp, *final_path);
    if (!renamed) co_return error_answer(renamed.error());

    const std::int64_t size = static_cast<std::int64_t>(stored->size);
    // message_id is not set here. As long as it is NULL, download_file hands the file to its
    // uploader alone.
    auto insert = [id, channel = query->channel_id, uploader = user->id, filename, size,
                   mime](db::Sql& c) -> Result<void> {
        TRY(
            c.execute("INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, "
                      "created_at)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                      id, channel, uploader, filename, size, mime, db::now_ms()));
        return {};
    };
    auto inserted = co_await db::call(state.db, std::move(insert));
    if (!inserted) {
        // Without its row the file could not be reached by any download and would only take up
        // disk space, uncounted by the storage check.
        co_await files::remove_path(state.uploads(), *final_path);
        co_return error_answer(inserted.error());
    }
    log::debug(kTarget, "file uploaded", {{"user", user->username}, {"size", stored->size}});
    nlohmann::json answer = {
        {"filename", filename}, {"id", id}, {"mime", mime}, {"size", stored->size}};
    co_return json_answer(answer);
}

// Takes the request by reference and reads it in a coroutine, so the caller must keep it alive
// until the awaitable has finished. The id is checked for its form before it reaches the database
// or a path.
asio::awaitable<Reply> download_file(std::shared_ptr<ServerState> st, serve::Request& req,
                                     std::string id) {
    ServerState& state = *st;
    auto user = co_await http::authenticate(state, req);
    if (!user) co_return error_answer(user.error());
    if (!files::is_attachment_id(id)) co_return error_answer(file_not_found());
    auto find = [id](db::Sql& c) { return find_attachment(c, id); };
    auto row = co_await db::call(state.db, std::move(find));
    // A failed query is answered like a missing row: the client sees a 404 in both cases.
    if (!row || !*row) co_return error_answer(file_not_found());
    const StoredAttachment& a = **row;
    // An attachment already in a message follows the channel's current permissions, so losing
    // VIEW_CHANNEL also ends access to its files, even for the uploader.
    if (a.message_id) {
        auto cache = state.access.read();
        if (!(perms::channel_perms(*cache, user->id, a.channel_id) & perms::VIEW_CHANNEL)) {
            co_return error_answer(file_not_found());
        }
    } else if (a.uploader_id != user->id) {
        co_return error_answer(file_not_found());
    }
    auto path = files::attachment_path(state.uploads(), a.id);
    if (!path) co_return error_answer(file_not_found());
    auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(a.size, 0));
    auto reply =
        co_await file_response(st, *path, a.mime, content_disposition(a.mime, a.filename), size);
    co_return reply;
}

asio::awaitable<Reply> get_avatar(std::shared_ptr<ServerState> st, serve::Request& req,
                                  std::string segment) {
    ServerState& state = *st;
    // Parsed before the session check, so a segment such as "abc" gives 400 even to a client that
    // is not logged in.
    auto user_id = parse_i64(segment);
    if (!user_id) {
        co_return serve::make_response(
            bhttp::status::bad_request,
            "Invalid URL: Cannot parse `" + std::string(segment) + "` to a `i64`", kTextPlain);
    }
    auto me = co_await http::authenticate(state, req);
    if (!me) co_return error_answer(me.error());
    auto load = [id = *user_id](db::Sql& c) { return store::load_user(c, id); };
    auto loaded = co_await db::call(state.db, std::move(load));
    // A database error, an unknown user and a user without an avatar all end in the same empty
    // 404.
    if (!loaded || !*loaded || !(*loaded)->avatar) co_return empty_not_found();
    auto reply = co_await image_response(st, *(*loaded)->avatar);
    co_return reply;
}

// The one handler here without a session check: the icon is served to clients that are not logged
// in.
asio::awaitable<Reply> get_icon(std::shared_ptr<ServerState> st) {
    auto icon = lib::settings_snapshot(*st).icon;
    if (!icon) co_return empty_not_found();
    auto reply = co_await image_response(st, *icon);
    co_return reply;
}

// Writes the new file, swaps the name in the database, then removes whichever file lost: the new
// one if the swap failed, the previous one if it succeeded. Members are told last, when the new
// image can already be fetched.
asio::awaitable<Reply> upload_avatar(std::shared_ptr<ServerState> st, serve::StreamRequest r) {
    ServerState& state = *st;
    if (!state.upload_limiter.allow(r.peer.address())) {
        co_return error_answer(ratelimit::rate_limited());
    }
    auto user = co_await authenticate_head(state, r.head);
    if (!user) co_return error_answer(user.error());
    auto name = co_await store_image_upload(state, std::to_string(user->id), r.body);
    if (!name) co_return error_answer(name.error());
    auto unit = [id = user->id, n = std::optional<std::string>(*name)](db::Sql& c) {
        return swap_and_reload(c, id, n);
    };
    auto swapped = co_await db::call(state.db, std::move(unit));
    if (!swapped) {
        co_await files::remove_image_file(state.uploads(), *name);
        co_return error_answer(swapped.error());
    }
    if (swapped->previous) co_await files::remove_image_file(state.uploads(), *swapped->previous);
    broadcast_member(state, swapped->user);
    co_return json_answer(nlohmann::json{{"avatar", *name}});
}

asio::awaitable<Reply> delete_avatar(std::shared_ptr<ServerState> st, serve::Request& req) {
    ServerState& state = *st;
    auto user = co_await http::authenticate(state, req);
    if (!user) co_return error_answer(user.error());
    // Passing no name sets the column to NULL. A member without an avatar goes through the same
    // path; there is then no file to remove, but the broadcast still goes out.
    auto unit = [id = user->id](db::Sql& c) { return swap_and_reload(c, id, std::nullopt); };
    auto swapped = co_await db::call(state.db, std::move(unit));
    if (!swapped) co_return error_answer(swapped.error());
    if (swapped->previous) co_await files::remove_image_file(state.uploads(), *swapped->previous);
    broadcast_member(state, swapped->user);
    co_return json_answer(nlohmann::json::object());
}

asio::awaitable<Reply> upload_icon(std::shared_ptr<ServerState> st, serve::StreamRequest r) {
    ServerState& state = *st;
    if (!state.upload_limiter.allow(r.peer.address())) {
        co_return error_answer(ratelimit::rate_limited());
    }
    auto user = co_await authenticate_head(state, r.head);
    if (!user) co_return error_answer(user.error());
    {
        auto cache = state.access.read();
        // Checked before the body is read, so a member without MANAGE_SERVER cannot make the
        // server write a file.
        if (!(perms::server_perms(*cache, user->id) & perms::MANAGE_SERVER)) {
            co_return error_answer(error::permission_denied());
        }
    }
    auto name = co_await store_image_upload(state, "icon", r.body);
    if (!name) co_return error_answer(name.error());
    // The edit sets only the icon and is applied by update_settings, whose result also has the
    // settings as they were before; the old icon's name comes from there.
    std::function<void(ServerSettings&)> edit = [n = *name](ServerSettings& s) { s.icon = n; };
    auto changed = co_await lib::update_settings(state, std::move(edit));
    if (!changed) {
        co_await files::remove_image_file(state.uploads(), *name);
        co_return error_answer(changed.error());
    }
    // The comparison keeps the file just stored from being deleted should both names be equal.
    if (changed->before.icon && *changed->before.icon != *name) {
        co_await files::remove_image_file(state.uploads(), *changed->before.icon);
    }
    hub::broadcast_all(state.hub, hub::event_frame("server.updated", hello::server_info(state)));
    co_return json_answer(nlohmann::json{{"icon", *name}});
}

}  // namespace

// ---- pure helpers ----

std::expected<UploadQuery, std::string> parse_upload_query(std::string_view query) {
    // Splits first and decodes afterwards, so an escaped %26 or %3D stays part of its value.
    // "channel_id=5&&filename=a+b.txt" gives 5 and "a b.txt". Unknown keys are ignored, a repeated
    // known key is an error, and errors in a pair are reported before missing fields.
    UploadQuery out;
    bool have_channel = false;
    bool have_name = false;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first '=' separates, so "filename=a=b" yields "a=b". A pair without '=' has an
        // empty value, which channel_id refuses as an empty integer.
        auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value =
            form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (key == "channel_id") {
            if (have_channel) return std::unexpected("duplicate field `channel_id`");
            auto v = parse_i64(value);
            if (!v) return std::unexpected(v.error());
            out.channel_id = *v;
            have_channel = true;
        } else if (key == "filename") {
            if (have_name) return std::unexpected("duplicate field `filename`");
            out.filename = std::move(value);
            have_name = true;
        }
    }
    if (!have_channel) return std::unexpected("missing field `channel_id`");
    if (!have_name) return std::unexpected("missing field `filename`");
    return out;
}

// Gives nothing for a missing, malformed or overflowing value, and upload_file then treats the
// length as undeclared: the upload reserves its whole limit.
std::optional<std::uint64_t> content_length(const serve::RequestHead& head) {
    auto it = head.find(bhttp::field::content_length);
    if (it == head.end()) return std::nullopt;
    std::string_view v = it->value();
    if (!is_valid_header_value(v)) return std::nullopt;
    // from_chars takes no plus sign, so one is removed here: "+12" is 12, while "++12" and "-1"
    // are refused.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The end pointer must reach the end of the value, otherwise "12abc" would pass as 12.
    if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
    return n;
}

std::optional<std::string_view> sniff_image_mime(std::string_view b) {
    // The length is checked before each comparison, so a short or empty file simply matches
    // nothing.
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        return "image/png";
    }
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
        return "image/gif";
    }
    // RIFF is a container shared with WAV; the tag at offset 8, after the four size bytes, tells
    // them apart.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    return std::nullopt;
}

// Some signatures are too general to settle the type, so those also need a fitting file extension.
// The name is lowercased first, so ".MP3" counts as well.
std::optional<std::string_view> sniff_audio_mime(std::string_view b, std::string_view filename) {
    const std::string name = text::ascii_lower(filename);
    // char may be signed, in which case 0xFF would read as -1 and the comparisons below would
    // fail.
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // These four bytes open any Matroska or WebM file, video included; only the extension marks it
    // as audio here.
    if (b.size() >= 4 && b.substr(0, 4) == "\x1A\x45\xDF\xA3" &&
        (name.ends_with(".weba") || name.ends_with(".opus"))) {
        return "audio/webm";
    }
    if (b.size() >= 4 && b.substr(0, 4) == "OggS") return "audio/ogg";
    if (b.size() >= 3 && b.substr(0, 3) == "ID3") return "audio/mpeg";
    // An MP3 without an ID3 tag starts directly with a frame, whose first eleven bits are set:
    // 0xFF, then at least 0xE0. Two bytes are weak evidence, hence the extension.
    if (b.size() >= 2 && u(0) == 0xFF && u(1) >= 0xE0 && name.ends_with(".mp3")) {
        return "audio/mpeg";
    }
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") {
        return "audio/wav";
    }
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && name.ends_with(".m4a")) return "audio/mp4";
    return std::nullopt;
}

std::string_view sniff_mime(std::string_view first_bytes, std::string_view filename) {
    if (auto m = sniff_image_mime(first_bytes)) return *m;
    if (auto m = sniff_audio_mime(first_bytes, filename)) return *m;
    // Whatever is not recognised, HTML or SVG for instance, is stored under the generic type, and
    // content_disposition makes that a download.
    return kOctetStream;
}

// Keeps the last path component, drops control characters, replaces reserved ones and trims
// blanks, then dots. "../x/.a<b>.txt" becomes ".a<b>.txt", then ".a_b_.txt" and finally
// "a_b_.txt".
std::string sanitize_filename(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string kept;
    for (std::size_t i = 0; i < name.size();) {
        const auto ch = utf8::decode_at(name, i);
        const std::string_view bytes = name.substr(i, ch.len);
        i += ch.len;
        // Bytes that do not decode are kept as they are; the test for kInvalid stops that marker
        // from being looked up as a character.
        if (ch.cp != utf8::kInvalid && text::is_control(ch.cp)) continue;
        switch (ch.cp) {
            case '"':
            case '*':
            case ':':
            case '<':
            case '>':
            case '?':
            case '|':
                kept.push_back('_');
                break;
            default:
                kept.append(bytes);
        }
    }
    std::string_view rest = text::trim_white_space(kept);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    rest = utf8::prefix(rest, 120);
    // Names such as ".." or "dir/" have nothing left at this point and get a fixed name, so the
    // result is never empty.
    if (rest.empty()) return "datei";
    return std::string(rest);
}

std::string percent_encode_filename(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because c >> 4 is used as an index and a negative char would reach outside kHex.
    // Each byte is encoded on its own: a UTF-8 "ä" becomes "%C3%A4" and a blank "%20".
    for (unsigned char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string content_disposition(std::string_view mime, std::string_view filename) {
    // Only images may be shown in the browser; everything else is offered as a download. The
    // encoded name is plain ASCII, so quotes or line breaks in it cannot break the header.
    std::string_view kind = mime.starts_with("image/") ? "inline" : "attachment";
    return std::string(kind) + "; filename*=UTF-8''" + percent_encode_filename(filename);
}

namespace {

// The read state of one streamed file; lives as long as the reply or a read in flight.
struct Reading {
    // Capacity 1 is enough, as at most one read is in flight and its batch is received before the
    // next read starts.
    explicit Reading(asio::any_io_executor ex) : arrived(std::move(ex), 1) {}
    std::uint64_t length = 0;     // bytes the reply sends
    std::uint64_t requested = 0;  // bytes asked of the file so far (the next read's offset)
    // While reading from the page cache, requested + remaining equals length. Once batches are
    // read ahead, requested runs in front by the bytes that are ready or in flight.
    std::uint64_t remaining = 0;  // bytes not handed out yet
    // Chunks that have arrived but are not handed out yet, in file order.
    std::deque<std::string> ready;
    std::error_code error;
    // The file ended, possibly before `length` bytes were read.
    bool end = false;
    bool in_flight = false;
    // The page cache did not hold the next bytes: the rest comes from the blocking pool.
    bool pooled = false;
    // Chunks sent, whose storage the next reads from the page cache reuse.
    std::vector<std::string> spare;
    asio::experimental::concurrent_channel<void(boost::system::error_code, files::ChunkBatch)>
        arrived;
};

// Reads the next batch on the blocking pool; it arrives on `reading->arrived`.
void start_read(const ServerState& state, std::shared_ptr<files::FileReader> file,
                std::shared_ptr<Reading> reading) {
    // All bookkeeping in Reading is done here, before the post. The pool task touches only
    // `arrived`, which may be used from several threads, so the other fields need no lock.
    reading->in_flight = true;
    const std::uint64_t offset = reading->requested;
    // Asks for up to 1 MiB (4 chunks of 256 KiB) but not past the length: a 2.5 MiB file is asked
    // for in pieces of 1, 1 and 0.5 MiB.
    const std::uint64_t want = std::min<std::uint64_t>(reading->length - offset,
                                                       std::uint64_t{kDownloadChunk} * kReadAhead);
    reading->requested += want;
    std::vector<std::string> storage;
    while (!reading->spare.empty() && storage.size() < kReadAhead) {
        storage.push_back(std::move(reading->spare.back()));
        reading->spare.pop_back();
    }
    // The task shares ownership of the file and the reading, so both outlive the read even if the
    // connection has dropped its reply meanwhile.
    asio::post(state.runtime.pool, [file = std::move(file), reading = std::move(reading), offset,
                                    want, storage = std::move(storage)]() mutable {
        files::ChunkBatch batch;
        // A failure has to arrive as a batch too: if the exception left the task, nothing would be
        // sent and the reply would wait on the channel without end.
        try {
            batch = files::read_chunks_blocking(*file, offset, kDownloadChunk, kReadAhead, want,
                                                std::move(storage));
        } catch (const std::exception& e) {
            log::error(kTarget, "file task failed", {{"error", e.what()}});
            batch = files::ChunkBatch{};
            batch.error = std::make_error_code(std::errc::io_error);
        }
        reading->arrived.try_send(boost::system::error_code{}, std::move(batch));
    });
}

// The next chunk straight from the page cache on the calling thread, when it holds it: no trip
// to the blocking pool and back per chunk. None when it does not (the reading switches to the
// pool) or the file has ended or failed (recorded in `r`).
std::optional<std::string> read_from_cache(const files::FileReader& file, Reading& r) {
    // Not zero here: the caller asks only while bytes remain and no read has gone to the pool. An
    // empty chunk therefore means the end of the file, not an empty request.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(r.length - r.requested, kDownloadChunk));
    std::string chunk;
    if (!r.spare.empty()) {
        chunk = std::move(r.spare.back());
        r.spare.pop_back();
    }
    if (auto ec = files::read_cached(file, r.requested, want, chunk)) {
        r.spare.push_back(std::move(chunk));
        // Neither code is a fault of the file: the data is not in memory, or such reads are not
        // supported. `requested` has not moved, so the pool carries on at the same offset.
        if (ec == std::errc::operation_would_block || ec == std::errc::operation_not_supported) {
            r.pooled = true;
        } else {
            r.error = ec;
        }
        return std::nullopt;
    }
    if (chunk.empty()) {
        r.end = true;
        return std::nullopt;
    }
    // Advances by what was really read, so a short read just continues from there on the next
    // call.
    r.requested += chunk.size();
    return chunk;
}

}  // namespace

asio::awaitable<Reply> file_response(std::shared_ptr<ServerState> state, std::filesystem::path path,
                                     std::string content_type,
                                     std::optional<std::string> disposition, std::uint64_t length) {
    auto opened = co_await files::open_for_reading(state->uploads(), path);
    if (!opened) co_return error_answer(file_not_found());
    auto file = std::make_shared<files::FileReader>(std::move(*opened));

    serve::StreamedReply reply;
    reply.head = serve::make_response(bhttp::status::ok);
    // A stored type that cannot go into a header falls back to the generic one. The two headers
    // after it stop browsers from guessing another type and from running scripts in a file opened
    // directly.
    reply.head.set(bhttp::field::content_type, is_valid_header_value(content_type)
                                                   ? std::string_view(content_type)
                                                   : kOctetStream);
    reply.head.set("x-content-type-options", "nosniff");
    reply.head.set("content-security-policy", "default-src 'none'; sandbox");
    reply.head.set(bhttp::field::cache_control, "private, max-age=31536000, immutable");
    if (disposition && is_valid_header_value(*disposition)) {
        reply.head.set(bhttp::field::content_disposition, *disposition);
    }
    reply.length = length;
    // Chunks the page cache holds are read on the connection's own thread as they are asked
    // for. From the first one it does not hold on, the file is read on the blocking pool
    // kReadAhead chunks at a time, one batch ahead of the chunks handed out, so reading and
    // sending overlap. A failed read or a short file ends the stream once the chunks before it
    // are out.
    auto reading = std::make_shared<Reading>(state->runtime.executor);
    reading->length = length;
    reading->remaining = length;
    auto file_name = path.filename().string();
    // The coroutine reaches these captures through the closure, so reply.next must stay alive
    // until the awaitable it returned has finished.
    reply.next = [state, file, reading,
                  file_name]() -> asio::awaitable<std::expected<std::string, std::error_code>> {
        Reading& r = *reading;
        if (r.ready.empty() && !r.error && !r.end && r.remaining > 0 && !r.in_flight && !r.pooled) {
            if (auto chunk = read_from_cache(*file, r)) {
                r.remaining -= chunk->size();
                co_return std::move(*chunk);
            }
        }
        if (r.ready.empty() && !r.error && !r.end && r.remaining > 0) {
            // Needed only for the first batch; later ones have already been started below, right
            // after the batch before them arrived.
            if (!r.in_flight) start_read(*state, file, reading);
            // as_tuple delivers a failed or cancelled receive as a value instead of an exception;
            // it is then handled as a read error.
            auto [ec, batch] =
                co_await r.arrived.async_receive(asio::as_tuple(asio::use_awaitable));
            r.in_flight = false;
            if (ec) batch.error = std::make_error_code(std::errc::io_error);
            // Chunks that came with an error or the end are queued first. The error is looked at
            // only when `ready` is empty, so the client still gets the data read before it.
            for (auto& c : batch.chunks) r.ready.push_back(std::move(c));
            r.error = batch.error;
            r.end = batch.end;
            // Starts the next batch before the first chunk of this one is returned, so the disk
            // works while the socket sends.
            if (!r.error && !r.end && r.requested < r.length) start_read(*state, file, reading);
        }
        if (!r.ready.empty()) {
            std::string chunk = std::move(r.ready.front());
            r.ready.pop_front();
            r.remaining -= chunk.size();
            co_return chunk;
        }
        if (r.error) {
            log::warn(kTarget, "file read failed",
                      {{"error", r.error.message()}, {"file", file_name}});
            co_return std::unexpected(r.error);
        }
        // If the record says 1000 bytes and the file has 900, 100 are missing here. The empty
        // string below ends the stream either way.
        if (r.remaining > 0) {
            log::warn(kTarget, "stored file shorter than its record",
                      {{"file", file_name}, {"missing", r.remaining}});
        }
        co_return std::string{};
    };
    // One batch's worth of chunks at most is kept for reuse.
    reply.recycle = [reading](std::string chunk) {
        // Uses `spare` without a lock, as `next` does, so the two must not run at the same time.
        if (reading->spare.size() < kReadAhead) {
            reading->spare.push_back(std::move(chunk));
        }
    };
    co_return reply;
}

asio::awaitable<Reply> image_response(std::shared_ptr<ServerState> state, std::string name) {
    auto path = files::image_path(state->uploads(), name);
    if (!path) co_return error_answer(error::not_found("Bild"));
    auto opened = co_await files::open_for_reading(state->uploads(), *path);
    if (!opened) co_return error_answer(error::not_found("Bild"));
    // 16 bytes cover the longest signature, the 12 bytes of WebP. The type is sniffed anew on each
    // request, and a file that is no known image is answered as not found.
    auto first = co_await files::read_chunk(state->uploads(), *opened, 16);
    auto size = co_await files::file_size(state->uploads(), *opened);
    if (!first || !size) co_return error_answer(error::not_found("Bild"));
    auto mime = sniff_image_mime(*first);
    if (!mime) co_return error_answer(error::not_found("Bild"));
    // The length comes from the file itself, as images have no size in a row. No disposition is
    // passed, so that header is left out.
    auto reply = co_await file_response(state, *path, std::string(*mime), std::nullopt, *size);
    co_return reply;
}

void add_file_routes(RouteTable& table) {
    using bhttp::verb;
    // Uploads are registered as streamed routes: their handlers get the head with a body reader
    // and can refuse before reading the body. The other routes ignore a body.
    table.add_streamed(verb::post, "/api/v1/files",
                       [](StreamRouteRequest r) { return upload_file(r.state, r.request); });
    table.add(verb::get, "/api/v1/files/{id}", Body::Ignored,
              [](RouteRequest r) { return download_file(r.state, r.request, r.param); });
    table.add_streamed(verb::post, "/api/v1/avatar",
                       [](StreamRouteRequest r) { return upload_avatar(r.state, r.request); });
    table.add(verb::delete_, "/api/v1/avatar", Body::Ignored,
              [](RouteRequest r) { return delete_avatar(r.state, r.request); });
    table.add(verb::get, "/api/v1/avatars/{user_id}", Body::Ignored,
              [](RouteRequest r) { return get_avatar(r.state, r.request, r.param); });
    table.add(verb::get, "/api/v1/icon", Body::Ignored,
              [](RouteRequest r) { return get_icon(r.state); });
    table.add_streamed(verb::post, "/api/v1/icon",
                       [](StreamRouteRequest r) { return upload_icon(r.state, r.request); });
}

}  // namespace kestrum::http
