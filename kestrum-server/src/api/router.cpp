/*
 * Maps an operation name sent by a client to its handler and runs it. One constant table in enum
 * order serves lookups by enum value through plain indexing, and a copy sorted by name, built at
 * compile time, serves lookups by text through binary search. Compile-time checks tie the table's
 * size, order and name lengths to the enum, so the indexing and the length filter can rely on
 * them. A request passes through dispatch_op, which finds the op, answers ping itself, refuses a
 * faulty body and otherwise awaits the handler.
 */
#include "api/router.hpp"

#include <algorithm>

#include "api/ops/ops_admin.hpp"
#include "api/ops/ops_audit.hpp"
#include "api/ops/ops_backup.hpp"
#include "api/ops/ops_chat.hpp"
#include "api/ops/ops_devices.hpp"
#include "api/ops/ops_dms.hpp"
#include "api/ops/ops_edit.hpp"
#include "api/ops/ops_forward.hpp"
#include "api/ops/ops_guild.hpp"
#include "api/ops/ops_members.hpp"
#include "api/ops/ops_react.hpp"
#include "api/ops/ops_read.hpp"
#include "api/ops/ops_server.hpp"
#include "api/ops/ops_social.hpp"
#include "api/ops/ops_voice.hpp"
#include "core/json_in.hpp"
#include "core/log.hpp"
#include "storage/db.hpp"

namespace kestrum::router {

namespace {

// One table row. The name is a view of a string literal, so rows can be copied into the sorted
// table without allocating and stay valid for the whole run.
struct OpRow {
    std::string_view name;
    Op op;
    Handler handler;  // null for "ping"
};

// Every op: its name, its enum value and its handler, in the order of the enum. Adding an op
// is one enum value, one row here and its handler in its family's file under api/ops/.
constexpr OpRow kOps[] = {
    {"message.send", Op::MessageSend, &ops_chat::send_message},
    {"message.edit", Op::MessageEdit, &ops_edit::edit_message},
    {"message.delete", Op::MessageDelete, &ops_edit::delete_message},
    {"message.history", Op::MessageHistory, &ops_chat::message_history},
    {"message.search", Op::MessageSearch, &ops_read::search_messages},
    {"channel.ack", Op::ChannelAck, &ops_read::ack_channel},
    {"typing", Op::Typing, &ops_read::typing},
    {"reaction.add", Op::ReactionAdd, &ops_react::add_reaction},
    {"reaction.remove", Op::ReactionRemove, &ops_react::remove_reaction},
    {"message.pin", Op::MessagePin, &ops_react::pin_message},
    {"message.pins", Op::MessagePins, &ops_react::list_pins},
    {"message.forward", Op::MessageForward, &ops_forward::forward_message},
    {"poll.create", Op::PollCreate, &ops_react::create_poll},
    {"poll.vote", Op::PollVote, &ops_react::vote_poll},
    {"poll.end", Op::PollEnd, &ops_react::end_poll},
    {"mention.list", Op::MentionList, &ops_read::list_mentions},
    {"channel.create", Op::ChannelCreate, &ops_guild::create_channel},
    {"channel.update", Op::ChannelUpdate, &ops_guild::update_channel},
    {"channel.delete", Op::ChannelDelete, &ops_guild::delete_channel},
    {"channel.overrides", Op::ChannelOverrides, &ops_guild::list_channel_overrides},
    {"channel.set_override", Op::ChannelSetOverride, &ops_guild::set_channel_override},
    {"category.create", Op::CategoryCreate, &ops_guild::create_category},
    {"category.update", Op::CategoryUpdate, &ops_guild::update_category},
    {"category.delete", Op::CategoryDelete, &ops_guild::delete_category},
    {"role.create", Op::RoleCreate, &ops_guild::create_role},
    {"role.update", Op::RoleUpdate, &ops_guild::update_role},
    {"role.delete", Op::RoleDelete, &ops_guild::delete_role},
    {"member.set_roles", Op::MemberSetRoles, &ops_members::set_roles},
    {"member.list_status", Op::MemberListStatus, &ops_members::list_status},
    {"member.approve", Op::MemberApprove, &ops_members::approve},
    {"member.reject", Op::MemberReject, &ops_members::reject},
    {"member.ban", Op::MemberBan, &ops_members::ban},
    {"member.kick", Op::MemberKick, &ops_members::kick},
    {"member.timeout", Op::MemberTimeout, &ops_members::timeout},
    {"member.unban", Op::MemberUnban, &ops_members::unban},
    {"invite.create", Op::InviteCreate, &ops_admin::create_invite},
    {"invite.list", Op::InviteList, &ops_admin::list_invites},
    {"invite.delete", Op::InviteDelete, &ops_admin::delete_invite},
    {"server.settings", Op::ServerSettings, &ops_server::server_settings},
    {"server.update", Op::ServerUpdate, &ops_server::update_server},
    {"server.stats", Op::ServerStats, &ops_server::server_stats},
    {"server.logs", Op::ServerLogs, &ops_server::server_logs},
    {"server.restart", Op::ServerRestart, &ops_backup::restart_server},
    {"audit.list", Op::AuditList, &ops_audit::list_audit},
    {"backup.create", Op::BackupCreate, &ops_backup::create_backup},
    {"backup.list", Op::BackupList, &ops_backup::list_backups},
    {"backup.restore", Op::BackupRestore, &ops_backup::restore_backup},
    {"user.update", Op::UserUpdate, &ops_social::update_profile},
    {"user.presence", Op::UserPresence, &ops_social::set_presence},
    {"user.password", Op::UserPassword, &ops_social::change_password},
    {"user.get", Op::UserGet, &ops_social::get_users},
    {"user.delete_account", Op::UserDeleteAccount, &ops_social::delete_account},
    {"dm.open", Op::DmOpen, &ops_social::open_dm},
    {"relationship.request", Op::RelationshipRequest, &ops_social::request_relationship},
    {"relationship.remove", Op::RelationshipRemove, &ops_social::remove_relationship},
    {"relationship.block", Op::RelationshipBlock, &ops_social::block_user},
    {"relationship.unblock", Op::RelationshipUnblock, &ops_social::unblock_user},
    {"p2p.signal", Op::P2pSignal, &ops_social::p2p_signal},
    {"e2e.publish", Op::E2ePublish, &ops_social::publish_e2e_key},
    {"e2e.keys", Op::E2eKeys, &ops_social::get_e2e_keys},
    {"dm.prefs", Op::DmPrefs, &ops_dms::set_prefs},
    {"dm.clear", Op::DmClear, &ops_dms::clear_history},
    {"user.read_receipts", Op::UserReadReceipts, &ops_dms::set_read_receipts},
    {"device.link_create", Op::DeviceLinkCreate, &ops_devices::create_link_code},
    {"device.list", Op::DeviceList, &ops_devices::list_devices},
    {"device.revoke", Op::DeviceRevoke, &ops_devices::revoke_device},
    {"voice.join", Op::VoiceJoin, &ops_voice::join},
    {"voice.leave", Op::VoiceLeave, &ops_voice::leave},
    {"voice.update", Op::VoiceUpdate, &ops_voice::update},
    {"voice.moderate", Op::VoiceModerate, &ops_voice::moderate},
    {"voice.move", Op::VoiceMove, &ops_voice::move_member},
    {"voice.sound", Op::VoiceSound, &ops_voice::play_sound},
    {"voice.react", Op::VoiceReact, &ops_voice::react},
    {"rtc.signal", Op::RtcSignal, &ops_voice::rtc_signal},
    {"ping", Op::Ping, nullptr},
};
// Must hold before the row check below, which reads exactly kOpCount rows. A row added without its
// enum value, or the reverse, stops the build here.
static_assert(std::size(kOps) == kOpCount);

// Ties each row to its enum value, so rows cannot be swapped or skipped.
constexpr bool rows_match_enum() {
    for (std::size_t i = 0; i < kOpCount; ++i) {
        // op_name and handler_for use the enum value as the index, so row i has to hold the op
        // with value i. With two rows swapped, a request would reach the wrong handler.
        if (static_cast<std::size_t>(kOps[i].op) != i) return false;
        auto n = kOps[i].name.size();
        // find_op turns away names outside these lengths before it searches, so a row outside them
        // could not be reached by name. The limits are tight: "ping" has 4 bytes and
        // "relationship.request" has 20.
        if (n < kMinOpName || n > kMaxOpName) return false;
        // Handlers are checked by the router tests: comparing function addresses is no
        // constant expression in a sanitizer build.
    }
    return true;
}
static_assert(rows_match_enum());

// A second copy of the rows in byte order of their names, made by the compiler, so there is no
// start-up work and no initialization order to mind. kOps itself has to stay in enum order for the
// indexing, which is why it is not sorted in place.
constexpr auto kSorted = [] {
    std::array<OpRow, kOpCount> a{};
    std::copy(std::begin(kOps), std::end(kOps), a.begin());
    std::sort(a.begin(), a.end(), [](const OpRow& x, const OpRow& y) { return x.name < y.name; });
    return a;
}();

constexpr bool sorted_names_unique() {
    for (std::size_t i = 1; i < kOpCount; ++i) {
        // Strictly ascending neighbours prove both the order the binary search needs and that no
        // name occurs twice. Of two rows with the same name, the search would find just the first,
        // and the other op could not be called.
        if (!(kSorted[i - 1].name < kSorted[i].name)) return false;
    }
    return true;
}
static_assert(sorted_names_unique());

}  // namespace

// Filters by length, then does a binary search over the sorted copy, about seven comparisons for
// 75 rows. An empty name already fails the length test.
std::optional<Op> find_op(std::string_view name) noexcept {
    if (name.size() < kMinOpName || name.size() > kMaxOpName) return std::nullopt;
    auto it = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                               [](const OpRow& e, std::string_view n) { return e.name < n; });
    // lower_bound yields the first row whose name is not less than the one sought, which need not
    // be a match. "message.pi", for example, lands on "message.pin" and is turned down by the
    // comparison. The end test comes first because the end iterator must not be dereferenced.
    if (it == kSorted.end() || it->name != name) return std::nullopt;
    return it->op;
}

// Indexes without a range check, so the value must be a real enumerator; a number cast to Op from
// outside has to be checked by the caller. The returned view points to a literal and does not
// expire.
std::string_view op_name(Op op) noexcept {
    return kOps[static_cast<std::size_t>(op)].name;
}

// Same precondition as op_name. Callers must deal with ping before they call the result, since its
// row holds a null pointer.
Handler handler_for(Op op) noexcept {
    return kOps[static_cast<std::size_t>(op)].handler;
}

// The coroutine keeps conn as a reference and op and d_fault as views, so the caller has to keep
// all three alive until the awaited result is there. The body d is taken by value and belongs to
// the coroutine.
boost::asio::awaitable<Result<nlohmann::json>> dispatch_op(Connection& conn, std::string_view op,
                                                           nlohmann::json d,
                                                           std::string_view d_fault) {
    // The order of the tests decides the answer: an unknown name is reported as such even when the
    // body is faulty too.
    auto found = find_op(op);
    if (!found) {
        std::string message(kUnknownOpPrefix);
        message += op;
        co_return std::unexpected(error::bad_request(message));
    }
    // Stands before the fault test, so a ping is answered whatever its body holds, and before the
    // handler call, which would otherwise go through a null pointer.
    if (*found == Op::Ping) co_return nlohmann::json{{"t", db::now_ms()}};
    if (!d_fault.empty()) {
        std::string message(json_in::kBadRequestPrefix);
        message += d_fault;
        co_return std::unexpected(error::bad_request(message));
    }
    // Ping has returned above, so the table row is expected to hold a handler here. The body is
    // moved, not copied, and must not be used after this point.
    co_return co_await handler_for (*found)(conn, std::move(d));
}

}  // namespace kestrum::router
