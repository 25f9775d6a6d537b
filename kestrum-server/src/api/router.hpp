// Operation routing: the fixed table of the 75 operation names a connected client may send,
// an allocation-free lookup, and the dispatch that runs the operation's handler. "ping" is
// answered here; an unknown name answers BAD_REQUEST "Unbekannte Operation: " + the name as
// sent. The router checks no permission, takes no token and maps no error.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "transport/connection.hpp"

namespace kestrum::router {

using ws::Connection;

enum class Op : std::uint8_t {
    // Messaging
    MessageSend,
    MessageEdit,
    MessageDelete,
    MessageHistory,
    MessageSearch,
    ChannelAck,
    Typing,
    ReactionAdd,
    ReactionRemove,
    MessagePin,
    MessagePins,
    MessageForward,
    PollCreate,
    PollVote,
    PollEnd,
    MentionList,
    // Administration
    ChannelCreate,
    ChannelUpdate,
    ChannelDelete,
    ChannelOverrides,
    ChannelSetOverride,
    CategoryCreate,
    CategoryUpdate,
    CategoryDelete,
    RoleCreate,
    RoleUpdate,
    RoleDelete,
    MemberSetRoles,
    MemberListStatus,
    MemberApprove,
    MemberReject,
    MemberBan,
    MemberKick,
    MemberTimeout,
    MemberUnban,
    InviteCreate,
    InviteList,
    InviteDelete,
    ServerSettings,
    ServerUpdate,
    ServerStats,
    ServerLogs,
    ServerRestart,
    AuditList,
    BackupCreate,
    BackupList,
    BackupRestore,
    // People and devices
    UserUpdate,
    UserPresence,
    UserPassword,
    UserGet,
    UserDeleteAccount,
    DmOpen,
    RelationshipRequest,
    RelationshipRemove,
    RelationshipBlock,
    RelationshipUnblock,
    P2pSignal,
    E2ePublish,
    E2eKeys,
    DmPrefs,
    DmClear,
    UserReadReceipts,
    DeviceLinkCreate,
    DeviceList,
    DeviceRevoke,
    // Voice and relay
    VoiceJoin,
    VoiceLeave,
    VoiceUpdate,
    VoiceModerate,
    VoiceMove,
    VoiceSound,
    VoiceReact,
    RtcSignal,
    // Answered by the router itself
    Ping,
};
inline constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Ping) + 1;
static_assert(kOpCount == 75);

// Names are 4 to 20 bytes; anything outside that fails without a search.
inline constexpr std::size_t kMinOpName = 4;
inline constexpr std::size_t kMaxOpName = 20;

struct OpName {
    std::string_view name;
    Op op;
};
// Every op with its name, in the order of the enum.
inline constexpr OpName kOpNames[kOpCount] = {
    {"message.send", Op::MessageSend},
    {"message.edit", Op::MessageEdit},
    {"message.delete", Op::MessageDelete},
    {"message.history", Op::MessageHistory},
    {"message.search", Op::MessageSearch},
    {"channel.ack", Op::ChannelAck},
    {"typing", Op::Typing},
    {"reaction.add", Op::ReactionAdd},
    {"reaction.remove", Op::ReactionRemove},
    {"message.pin", Op::MessagePin},
    {"message.pins", Op::MessagePins},
    {"message.forward", Op::MessageForward},
    {"poll.create", Op::PollCreate},
    {"poll.vote", Op::PollVote},
    {"poll.end", Op::PollEnd},
    {"mention.list", Op::MentionList},
    {"channel.create", Op::ChannelCreate},
    {"channel.update", Op::ChannelUpdate},
    {"channel.delete", Op::ChannelDelete},
    {"channel.overrides", Op::ChannelOverrides},
    {"channel.set_override", Op::ChannelSetOverride},
    {"category.create", Op::CategoryCreate},
    {"category.update", Op::CategoryUpdate},
    {"category.delete", Op::CategoryDelete},
    {"role.create", Op::RoleCreate},
    {"role.update", Op::RoleUpdate},
    {"role.delete", Op::RoleDelete},
    {"member.set_roles", Op::MemberSetRoles},
    {"member.list_status", Op::MemberListStatus},
    {"member.approve", Op::MemberApprove},
    {"member.reject", Op::MemberReject},
    {"member.ban", Op::MemberBan},
    {"member.kick", Op::MemberKick},
    {"member.timeout", Op::MemberTimeout},
    {"member.unban", Op::MemberUnban},
    {"invite.create", Op::InviteCreate},
    {"invite.list", Op::InviteList},
    {"invite.delete", Op::InviteDelete},
    {"server.settings", Op::ServerSettings},
    {"server.update", Op::ServerUpdate},
    {"server.stats", Op::ServerStats},
    {"server.logs", Op::ServerLogs},
    {"server.restart", Op::ServerRestart},
    {"audit.list", Op::AuditList},
    {"backup.create", Op::BackupCreate},
    {"backup.list", Op::BackupList},
    {"backup.restore", Op::BackupRestore},
    {"user.update", Op::UserUpdate},
    {"user.presence", Op::UserPresence},
    {"user.password", Op::UserPassword},
    {"user.get", Op::UserGet},
    {"user.delete_account", Op::UserDeleteAccount},
    {"dm.open", Op::DmOpen},
    {"relationship.request", Op::RelationshipRequest},
    {"relationship.remove", Op::RelationshipRemove},
    {"relationship.block", Op::RelationshipBlock},
    {"relationship.unblock", Op::RelationshipUnblock},
    {"p2p.signal", Op::P2pSignal},
    {"e2e.publish", Op::E2ePublish},
    {"e2e.keys", Op::E2eKeys},
    {"dm.prefs", Op::DmPrefs},
    {"dm.clear", Op::DmClear},
    {"user.read_receipts", Op::UserReadReceipts},
    {"device.link_create", Op::DeviceLinkCreate},
    {"device.list", Op::DeviceList},
    {"device.revoke", Op::DeviceRevoke},
    {"voice.join", Op::VoiceJoin},
    {"voice.leave", Op::VoiceLeave},
    {"voice.update", Op::VoiceUpdate},
    {"voice.moderate", Op::VoiceModerate},
    {"voice.move", Op::VoiceMove},
    {"voice.sound", Op::VoiceSound},
    {"voice.react", Op::VoiceReact},
    {"rtc.signal", Op::RtcSignal},
    {"ping", Op::Ping},
};

// The op of exactly this name (byte for byte, case-sensitive); never allocates.
std::optional<Op> find_op(std::string_view name) noexcept;
std::string_view op_name(Op op) noexcept;

// What serves one op: the connection lent for the call and the request's d.
using Handler = boost::asio::awaitable<Result<nlohmann::json>> (*)(Connection&, nlohmann::json);
// The handler of an op; null for "ping", which the router answers itself.
Handler handler_for(Op op) noexcept;

inline constexpr std::string_view kUnknownOpPrefix = "Unbekannte Operation: ";

// Runs the op's handler and yields its result unchanged; "ping" yields {"t": now_ms}.
boost::asio::awaitable<Result<nlohmann::json>> dispatch_op(Connection& conn, std::string_view op,
                                                           nlohmann::json d);

}  // namespace kestrum::router
