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

// The op of exactly this name (byte for byte, case-sensitive); never allocates.
std::optional<Op> find_op(std::string_view name) noexcept;
std::string_view op_name(Op op) noexcept;

// What serves one op: the connection lent for the call and the request's d.
using Handler = boost::asio::awaitable<Result<nlohmann::json>> (*)(Connection&, nlohmann::json);
// The handler of an op; null for "ping", which the router answers itself.
Handler handler_for(Op op) noexcept;

inline constexpr std::string_view kUnknownOpPrefix = "Unbekannte Operation: ";

// Runs the op's handler and yields its result unchanged; "ping" yields {"t": now_ms}. A known
// op with a handler and a non-empty `d_fault` (a key repeated inside d) answers BAD_REQUEST
// "Ungültige Anfrage: " + the fault without running the handler.
boost::asio::awaitable<Result<nlohmann::json>> dispatch_op(Connection& conn, std::string_view op,
                                                           nlohmann::json d,
                                                           std::string_view d_fault = {});

}  // namespace kestrum::router
