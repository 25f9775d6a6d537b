#include "api/router.hpp"

#include <algorithm>

#include "api/ops/ops_admin.hpp"
#include "api/ops/ops_chat.hpp"
#include "api/ops/ops_edit.hpp"
#include "api/ops/ops_guild.hpp"
#include "api/ops/ops_react.hpp"
#include "api/ops/ops_read.hpp"
#include "core/log.hpp"
#include "storage/db.hpp"

namespace kestrum::router {

namespace {

constexpr std::string_view kLogTarget = "kestrum_server::ws";

// Answers every op whose handler is not built yet.
template <Op O>
boost::asio::awaitable<Result<nlohmann::json>> not_built(Connection&, nlohmann::json) {
    log::warn(kLogTarget, "operation not implemented yet", {{"op", op_name(O)}});
    co_return std::unexpected(error::internal());
}

// Indexed by Op; the comment names the handler that will serve the op.
constexpr Handler kHandlers[kOpCount] = {
    &ops_chat::send_message,
    &ops_chat::edit_message,
    &ops_chat::delete_message,
    &ops_chat::message_history,
    &ops_chat::search_messages,
    &ops_chat::ack_channel,
    &ops_chat::typing,
    &ops_chat::add_reaction,
    &ops_chat::remove_reaction,
    &ops_chat::pin_message,
    &ops_chat::list_pins,
    &ops_chat::forward_message,
    &ops_chat::create_poll,
    &ops_chat::vote_poll,
    &ops_chat::end_poll,
    &ops_chat::list_mentions,
    &ops_admin::create_channel,
    &ops_admin::update_channel,
    &ops_admin::delete_channel,
    &ops_admin::list_channel_overrides,
    &ops_admin::set_channel_override,
    &ops_admin::create_category,
    &ops_admin::update_category,
    &ops_admin::delete_category,
    &ops_admin::create_role,
    &ops_admin::update_role,
    &ops_admin::delete_role,
    &not_built<Op::MemberSetRoles>,       // ops_admin::set_member_roles
    &not_built<Op::MemberListStatus>,     // ops_admin::list_members_by_status
    &not_built<Op::MemberApprove>,        // ops_admin::approve_member
    &not_built<Op::MemberReject>,         // ops_admin::reject_member
    &not_built<Op::MemberBan>,            // ops_admin::ban_member
    &not_built<Op::MemberKick>,           // ops_admin::kick_member
    &not_built<Op::MemberTimeout>,        // ops_admin::timeout_member
    &not_built<Op::MemberUnban>,          // ops_admin::unban_member
    &ops_admin::create_invite,            // invite.create
    &ops_admin::list_invites,             // invite.list
    &ops_admin::delete_invite,            // invite.delete
    &not_built<Op::ServerSettings>,       // ops_admin::get_server_settings
    &not_built<Op::ServerUpdate>,         // ops_admin::update_server_settings
    &not_built<Op::ServerStats>,          // ops_admin::get_server_stats
    &not_built<Op::ServerLogs>,           // ops_admin::get_server_logs
    &not_built<Op::ServerRestart>,        // ops_admin::restart_server
    &not_built<Op::AuditList>,            // ops_admin::list_audit_log
    &not_built<Op::BackupCreate>,         // ops_admin::create_backup
    &not_built<Op::BackupList>,           // ops_admin::list_backups
    &not_built<Op::BackupRestore>,        // ops_admin::restore_backup
    &not_built<Op::UserUpdate>,           // ops_social::update_profile
    &not_built<Op::UserPresence>,         // ops_social::set_presence
    &not_built<Op::UserPassword>,         // ops_social::change_password
    &not_built<Op::UserGet>,              // ops_social::get_users
    &not_built<Op::UserDeleteAccount>,    // ops_social::delete_account
    &not_built<Op::DmOpen>,               // ops_social::open_dm
    &not_built<Op::RelationshipRequest>,  // ops_social::request_relationship
    &not_built<Op::RelationshipRemove>,   // ops_social::remove_relationship
    &not_built<Op::RelationshipBlock>,    // ops_social::block_user
    &not_built<Op::RelationshipUnblock>,  // ops_social::unblock_user
    &not_built<Op::P2pSignal>,            // ops_social::p2p_signal
    &not_built<Op::E2ePublish>,           // ops_social::publish_e2e_key
    &not_built<Op::E2eKeys>,              // ops_social::get_e2e_keys
    &not_built<Op::DmPrefs>,              // ops_dms::set_prefs
    &not_built<Op::DmClear>,              // ops_dms::clear_history
    &not_built<Op::UserReadReceipts>,     // ops_dms::set_read_receipts
    &not_built<Op::DeviceLinkCreate>,     // ops_devices::create_link_code
    &not_built<Op::DeviceList>,           // ops_devices::list_devices
    &not_built<Op::DeviceRevoke>,         // ops_devices::revoke_device
    &not_built<Op::VoiceJoin>,            // ops_voice::join
    &not_built<Op::VoiceLeave>,           // ops_voice::leave
    &not_built<Op::VoiceUpdate>,          // ops_voice::update
    &not_built<Op::VoiceModerate>,        // ops_voice::moderate
    &not_built<Op::VoiceMove>,            // ops_voice::move_member
    &not_built<Op::VoiceSound>,           // ops_voice::play_sound
    &not_built<Op::VoiceReact>,           // ops_voice::react
    &not_built<Op::RtcSignal>,            // ops_voice::rtc_signal
    nullptr,                              // ping
};

constexpr bool names_match_enum() {
    for (std::size_t i = 0; i < kOpCount; ++i) {
        if (static_cast<std::size_t>(kOpNames[i].op) != i) return false;
        auto n = kOpNames[i].name.size();
        if (n < kMinOpName || n > kMaxOpName) return false;
    }
    return true;
}
static_assert(names_match_enum());

constexpr auto kSorted = [] {
    std::array<OpName, kOpCount> a{};
    std::copy(std::begin(kOpNames), std::end(kOpNames), a.begin());
    std::sort(a.begin(), a.end(), [](const OpName& x, const OpName& y) { return x.name < y.name; });
    return a;
}();

constexpr bool sorted_names_unique() {
    for (std::size_t i = 1; i < kOpCount; ++i) {
        if (!(kSorted[i - 1].name < kSorted[i].name)) return false;
    }
    return true;
}
static_assert(sorted_names_unique());

}  // namespace

std::optional<Op> find_op(std::string_view name) noexcept {
    if (name.size() < kMinOpName || name.size() > kMaxOpName) return std::nullopt;
    auto it = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                               [](const OpName& e, std::string_view n) { return e.name < n; });
    if (it == kSorted.end() || it->name != name) return std::nullopt;
    return it->op;
}

std::string_view op_name(Op op) noexcept {
    return kOpNames[static_cast<std::size_t>(op)].name;
}

Handler handler_for(Op op) noexcept {
    return kHandlers[static_cast<std::size_t>(op)];
}

boost::asio::awaitable<Result<nlohmann::json>> dispatch_op(Connection& conn, std::string_view op,
                                                           nlohmann::json d) {
    auto found = find_op(op);
    if (!found) {
        std::string message(kUnknownOpPrefix);
        message += op;
        co_return std::unexpected(error::bad_request(message));
    }
    if (*found == Op::Ping) co_return nlohmann::json{{"t", db::now_ms()}};
    co_return co_await handler_for (*found)(conn, std::move(d));
}

}  // namespace kestrum::router
