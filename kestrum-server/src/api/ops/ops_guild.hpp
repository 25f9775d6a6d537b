// The guild structure as administrators shape it: text and voice channels, their categories,
// roles, and per-role permission overrides in a channel. Every change is stored first and then
// announced: the access cache is reloaded and every connected user gets its own "guild.sync".
//
// The value rules live here as plain functions (channel names, colours, positions, slow mode
// and user limit, override masking) and the database work as units that run on one
// connection, so both can be checked without a server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/access.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_guild {

inline constexpr std::string_view kGuildLogTarget = "kestrum_server::ops_admin";

inline constexpr std::size_t kMaxChannelName = 64;
inline constexpr std::size_t kMaxCategoryName = 64;
inline constexpr std::size_t kMaxRoleName = 32;
inline constexpr std::size_t kMaxTopic = 256;
// Positions given by an update of a channel or category are clamped to 0..10000.
inline constexpr std::int64_t kMaxStructurePosition = 10000;
// Role positions are clamped to 1..1000000; a new role without one takes 15.
inline constexpr std::int64_t kMinRolePosition = 1;
inline constexpr std::int64_t kMaxRolePosition = 1000000;
inline constexpr std::int64_t kDefaultRolePosition = 15;
// Six hours of slow mode at most; at most 99 voice seats.
inline constexpr std::int64_t kMaxSlowmode = 21600;
inline constexpr std::int64_t kMaxUserLimit = 99;

inline constexpr std::string_view kKindMessage = "Kanaltyp muss 'text' oder 'voice' sein";
inline constexpr std::string_view kSlowmodeMessage = "Slow-Mode: 0 bis 6 Stunden";
inline constexpr std::string_view kUserLimitMessage = "Personenlimit: 0 bis 99";
inline constexpr std::string_view kColorMessage = "Farbe muss im Format #RRGGBB angegeben werden";
inline constexpr std::string_view kRoleAboveMessage = "Rolle steht über deiner eigenen";
inline constexpr std::string_view kGrantMessage =
    "Du kannst keine Rechte vergeben, die du selbst nicht hast";

// ---------------------------------------------------------------------------------------
// Value rules

// The stored name of a channel of this kind: the name check (64, "Kanalname"); text channels
// then have every run of white space turned into one '-', voice channels keep theirs.
Result<std::string> clean_channel_name(std::string_view kind, std::string_view name);
// "" or "#" with six hex digits (case kept), after trimming white space; else VALIDATION.
Result<std::string> check_color(std::string_view color);
// A channel or category position from an update, into 0..10000.
std::int64_t clamp_structure_position(std::int64_t position);
// A role position from a request, into 1..1000000.
std::int64_t clamp_role_position(std::int64_t position);
// Slow mode 0..21600 seconds and user limit 0..99, else VALIDATION with their messages.
Result<void> check_slowmode(std::int64_t seconds);
Result<void> check_user_limit(std::int64_t limit);

// An override as stored: both within the channel mask, an allowed bit never also denied.
struct OverrideBits {
    Perms allow = 0;
    Perms deny = 0;

    friend bool operator==(const OverrideBits&, const OverrideBits&) = default;
};
OverrideBits mask_override(Perms allow, Perms deny);

// The follow-up of a stored structure change: after_structure_change, retried once when it
// fails (each failure logged WARN with the op). Never fails: the change is stored, and a
// client told otherwise would repeat it.
boost::asio::awaitable<void> finish_structure_change(ServerState& state, std::string_view op);

// ---------------------------------------------------------------------------------------
// Units of work (each runs on one connection inside db::call)

// Checks the category (NOT_FOUND "Kategorie nicht gefunden"), takes the next position of the
// channel's group (same category or none, DM channels not counted), inserts the channel and
// loads it back (not found again: INTERNAL).
Result<Channel> create_channel_task(db::Sql& c, std::string_view kind, std::string_view name,
                                    std::string_view topic, std::optional<std::int64_t> category);
// Checks the record's category, if any, then writes every changed column (DM channels never).
Result<void> update_channel_task(db::Sql& c, const Channel& channel);
// In one transaction: the ids of the channel's attachments, then the attachment, mention and
// channel rows are deleted (the rest follows by cascade). Returns the ids.
Result<std::vector<std::string>> delete_channel_task(db::Sql& c, std::int64_t channel_id);

// The next position over all categories, then the insert; the new id.
Result<std::int64_t> create_category_task(db::Sql& c, std::string_view name);
// Whether a row matched.
Result<bool> update_category_task(db::Sql& c, std::int64_t id, std::string_view name,
                                  std::int64_t position);
// Whether a row was deleted; the category's channels keep their places without a category.
Result<bool> delete_category_task(db::Sql& c, std::int64_t id);

struct OverrideRow {
    std::int64_t role_id = 0;
    Perms allow = 0;
    Perms deny = 0;

    friend bool operator==(const OverrideRow&, const OverrideRow&) = default;
};
// The channel's overrides in no particular order.
Result<std::vector<OverrideRow>> load_overrides_task(db::Sql& c, std::int64_t channel_id);
// Upserts the masked override, or deletes it when both sets are empty.
Result<void> set_override_task(db::Sql& c, std::int64_t channel_id, std::int64_t role_id,
                               OverrideBits bits);

// ---------------------------------------------------------------------------------------
// Requests

struct ChannelCreate {
    std::string kind;
    std::string name;
    std::string topic;
    std::optional<std::int64_t> category_id;

    static constexpr std::string_view json_name = "ChannelCreate";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("kind", &ChannelCreate::kind),
                          json_in::field("name", &ChannelCreate::name),
                          json_in::optional_field("topic", &ChannelCreate::topic),
                          json_in::field("category_id", &ChannelCreate::category_id)};
    }
};

// `category_id` tells a missing key (the category stays) from null (no category); the
// reader fills `category_given` from the request's shape.
struct ChannelUpdate {
    std::int64_t channel_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> topic;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> position;
    std::optional<std::int64_t> slowmode;
    std::optional<std::int64_t> user_limit;
    bool category_given = false;

    static constexpr std::string_view json_name = "ChannelUpdate";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &ChannelUpdate::channel_id),
                          json_in::field("name", &ChannelUpdate::name),
                          json_in::field("topic", &ChannelUpdate::topic),
                          json_in::field("category_id", &ChannelUpdate::category_id),
                          json_in::field("position", &ChannelUpdate::position),
                          json_in::field("slowmode", &ChannelUpdate::slowmode),
                          json_in::field("user_limit", &ChannelUpdate::user_limit)};
    }
};
Result<ChannelUpdate> read_channel_update(const nlohmann::json& d);

struct ChannelId {
    std::int64_t channel_id = 0;

    static constexpr std::string_view json_name = "ChannelId";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &ChannelId::channel_id)};
    }
};

struct CategoryCreate {
    std::string name;

    static constexpr std::string_view json_name = "CategoryCreate";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("name", &CategoryCreate::name)};
    }
};

// A missing position is 0: an update always moves the category.
struct CategoryUpdate {
    std::int64_t category_id = 0;
    std::string name;
    std::int64_t position = 0;

    static constexpr std::string_view json_name = "CategoryUpdate";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 2;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("category_id", &CategoryUpdate::category_id),
                          json_in::field("name", &CategoryUpdate::name),
                          json_in::optional_field("position", &CategoryUpdate::position)};
    }
};

struct CategoryId {
    std::int64_t category_id = 0;

    static constexpr std::string_view json_name = "CategoryId";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("category_id", &CategoryId::category_id)};
    }
};

struct RoleCreate {
    std::string name;
    std::uint64_t permissions = 0;
    std::string color;
    std::optional<std::int64_t> position;
    bool is_default = false;

    static constexpr std::string_view json_name = "RoleCreate";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 4;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("name", &RoleCreate::name),
                          json_in::optional_field("permissions", &RoleCreate::permissions),
                          json_in::optional_field("color", &RoleCreate::color),
                          json_in::field("position", &RoleCreate::position),
                          json_in::optional_field("is_default", &RoleCreate::is_default)};
    }
};

struct RoleUpdate {
    std::int64_t role_id = 0;
    std::optional<std::string> name;
    std::optional<std::uint64_t> permissions;
    std::optional<std::string> color;
    std::optional<std::int64_t> position;
    std::optional<bool> is_default;

    static constexpr std::string_view json_name = "RoleUpdate";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("role_id", &RoleUpdate::role_id),
                          json_in::field("name", &RoleUpdate::name),
                          json_in::field("permissions", &RoleUpdate::permissions),
                          json_in::field("color", &RoleUpdate::color),
                          json_in::field("position", &RoleUpdate::position),
                          json_in::field("is_default", &RoleUpdate::is_default)};
    }
};

struct RoleId {
    std::int64_t role_id = 0;

    static constexpr std::string_view json_name = "RoleId";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("role_id", &RoleId::role_id)};
    }
};

struct SetOverride {
    std::int64_t channel_id = 0;
    std::int64_t role_id = 0;
    std::uint64_t allow = 0;
    std::uint64_t deny = 0;

    static constexpr std::string_view json_name = "SetOverride";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &SetOverride::channel_id),
                          json_in::field("role_id", &SetOverride::role_id),
                          json_in::field("allow", &SetOverride::allow),
                          json_in::field("deny", &SetOverride::deny)};
    }
};

// ---------------------------------------------------------------------------------------
// Operations

// CREATE_CHANNELS; answers the new channel.
boost::asio::awaitable<Result<nlohmann::json>> create_channel(ws::Connection& conn,
                                                              nlohmann::json d);
// MANAGE_CHANNELS in the channel; answers the changed channel.
boost::asio::awaitable<Result<nlohmann::json>> update_channel(ws::Connection& conn,
                                                              nlohmann::json d);
// MANAGE_CHANNELS in the channel: frees its voice seats, deletes it with its messages and
// uploads, then removes the upload files. Answers {}.
boost::asio::awaitable<Result<nlohmann::json>> delete_channel(ws::Connection& conn,
                                                              nlohmann::json d);

// CREATE_CHANNELS; answers {id, name}.
boost::asio::awaitable<Result<nlohmann::json>> create_category(ws::Connection& conn,
                                                               nlohmann::json d);
// MANAGE_CHANNELS; renames and moves; answers {}.
boost::asio::awaitable<Result<nlohmann::json>> update_category(ws::Connection& conn,
                                                               nlohmann::json d);
// MANAGE_CHANNELS; answers {}.
boost::asio::awaitable<Result<nlohmann::json>> delete_category(ws::Connection& conn,
                                                               nlohmann::json d);

// MANAGE_ROLES within the hierarchy; answers {id}.
boost::asio::awaitable<Result<nlohmann::json>> create_role(ws::Connection& conn, nlohmann::json d);
// MANAGE_ROLES within the hierarchy, before and after the change; answers the role.
boost::asio::awaitable<Result<nlohmann::json>> update_role(ws::Connection& conn, nlohmann::json d);
// MANAGE_ROLES within the hierarchy; answers {}.
boost::asio::awaitable<Result<nlohmann::json>> delete_role(ws::Connection& conn, nlohmann::json d);

// MANAGE_ROLES; callers who are neither owner nor administrator must also view the channel.
// Answers [{allow, deny, role_id}].
boost::asio::awaitable<Result<nlohmann::json>> list_channel_overrides(ws::Connection& conn,
                                                                      nlohmann::json d);
// MANAGE_ROLES, a role below the caller's top, and allowed bits the caller holds server-wide
// and (unless owner or administrator) in the channel, which the caller must view. Answers the
// stored {allow, deny, role_id}.
boost::asio::awaitable<Result<nlohmann::json>> set_channel_override(ws::Connection& conn,
                                                                    nlohmann::json d);

}  // namespace kestrum::ops_guild
