// What travels on a client's WebSocket: a client request as the request reader yields it, the
// two server frames (answers and events, rendered once into shared immutable texts), the event
// names and the server's close codes.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrum::frames {

// A rendered answer or event; every outbox that carries it shares the one text.
using Frame = std::shared_ptr<const std::string>;

// A client request: {"id"?, "op", "d"?} or [id, op] / [id, op, d] (read by request::parse_request).
struct Req {
    std::optional<std::uint64_t> id;  // absent or null: no id, no answer on success
    std::string op;                   // escapes resolved; any text, the empty one included
    nlohmann::json d;                 // null when absent
    // d as written, without the white space around it: a view into the frame text read, so
    // valid only while that text is; empty when d is absent.
    std::string_view d_text;
    // A key repeated inside d, described ("duplicate field `x`"); empty when there is none.
    // Such a d keeps each key's first value; operations that read d refuse it.
    std::string d_fault;
};

// The one answer to a frame that is no request.
inline constexpr std::string_view kInvalidJsonMessage = "Ungültiges JSON";

// {"d":result,"ok":true,"re":id} or {"err":{"code":..,"msg":..},"ok":false,"re":id}; `re` is
// null without an id. Compact, non-ASCII written as is, keys of every object ascending.
Frame reply_frame(std::optional<std::uint64_t> re, const Result<nlohmann::json>& result);
Frame error_reply(std::optional<std::uint64_t> re, ErrorKind kind, std::string_view message);

// {"ev":name,"d":payload}, "ev" first; the payload's own objects have ascending keys.
Frame event_frame(std::string_view name, const nlohmann::json& payload);

// A value rendered as the two frames render theirs, and the frames around a part already so
// rendered: one rendering of a record can then go into an event and an answer.
std::string render(const nlohmann::json& v);
Frame reply_frame_rendered(std::optional<std::uint64_t> re, std::string_view d);
Frame event_frame_rendered(std::string_view name, std::string_view payload);

// How an event reaches its receivers.
enum class Delivery : std::uint8_t {
    Channel,              // every viewer of a channel (hub::broadcast_to_channel)
    ChannelExceptSender,  // the same without the acting user's connections
    User,                 // every connection of one user (hub::send_to_user)
    OwnOtherConnections,  // the acting user's connections except the acting one
    OneConnection,        // exactly one connection (hub::send_to_conn)
    All,                  // every connection (hub::broadcast_all)
};

namespace ev {
inline constexpr std::string_view kMessageCreated = "message.created";
inline constexpr std::string_view kMessageUpdated = "message.updated";
inline constexpr std::string_view kMessageDeleted = "message.deleted";
inline constexpr std::string_view kReactionUpdate = "reaction.update";
inline constexpr std::string_view kTyping = "typing";
inline constexpr std::string_view kVoiceState = "voice.state";
inline constexpr std::string_view kVoiceSound = "voice.sound";
inline constexpr std::string_view kVoiceReaction = "voice.reaction";
inline constexpr std::string_view kReadStateUpdate = "read_state.update";
inline constexpr std::string_view kSelfPresence = "self.presence";
inline constexpr std::string_view kDmRead = "dm.read";
inline constexpr std::string_view kDmCreated = "dm.created";
inline constexpr std::string_view kDmPrefs = "dm.prefs";
inline constexpr std::string_view kDmCleared = "dm.cleared";
inline constexpr std::string_view kUserReadReceipts = "user.read_receipts";
inline constexpr std::string_view kRelationshipUpdate = "relationship.update";
inline constexpr std::string_view kP2pSignal = "p2p.signal";
inline constexpr std::string_view kDeviceLinked = "device.linked";
inline constexpr std::string_view kVoiceMoved = "voice.moved";
inline constexpr std::string_view kGuildSync = "guild.sync";
inline constexpr std::string_view kRtcSignal = "rtc.signal";
inline constexpr std::string_view kPresenceUpdate = "presence.update";
inline constexpr std::string_view kMemberUpdated = "member.updated";
inline constexpr std::string_view kMemberRemoved = "member.removed";
inline constexpr std::string_view kServerUpdated = "server.updated";
inline constexpr std::string_view kE2eKey = "e2e.key";

struct Event {
    std::string_view name;
    Delivery delivery;
};
// Every event the server sends, with its delivery.
inline constexpr Event kEvents[] = {
    {kMessageCreated, Delivery::Channel},
    {kMessageUpdated, Delivery::Channel},
    {kMessageDeleted, Delivery::Channel},
    {kReactionUpdate, Delivery::Channel},
    {kTyping, Delivery::ChannelExceptSender},
    {kVoiceState, Delivery::Channel},
    {kVoiceSound, Delivery::Channel},
    {kVoiceReaction, Delivery::Channel},
    {kReadStateUpdate, Delivery::OwnOtherConnections},
    {kSelfPresence, Delivery::OwnOtherConnections},
    {kDmRead, Delivery::User},
    {kDmCreated, Delivery::User},
    {kDmPrefs, Delivery::User},
    {kDmCleared, Delivery::User},
    {kUserReadReceipts, Delivery::User},
    {kRelationshipUpdate, Delivery::User},
    {kP2pSignal, Delivery::User},
    {kDeviceLinked, Delivery::User},
    {kVoiceMoved, Delivery::User},
    {kGuildSync, Delivery::User},
    {kRtcSignal, Delivery::OneConnection},
    {kPresenceUpdate, Delivery::All},
    {kMemberUpdated, Delivery::All},
    {kMemberRemoved, Delivery::All},
    {kServerUpdated, Delivery::All},
    {kE2eKey, Delivery::All},
};
}  // namespace ev

// A close frame the server sends: code and reason.
struct CloseReason {
    std::uint16_t code;
    std::string_view reason;
};
namespace closing {
inline constexpr CloseReason kUnauthorized{4001, "unauthorized"};       // failed authentication
inline constexpr CloseReason kSessionRevoked{4001, "session revoked"};  // device revoked
inline constexpr CloseReason kBanned{4003, "banned"};
inline constexpr CloseReason kKicked{4003, "kicked"};
inline constexpr CloseReason kAccountDeleted{4003, "account deleted"};
inline constexpr std::uint16_t kDisconnectCode = 4003;  // hub::disconnect_user
inline constexpr CloseReason kRateLimited{4008, "rate limited"};
inline constexpr CloseReason kRestart{1012, "Server wird neu gestartet"};  // stop or restart
}  // namespace closing

}  // namespace kestrum::frames
