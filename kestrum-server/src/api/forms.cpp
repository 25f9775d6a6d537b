/*
 * Builds the JSON objects for roles, channels, registration modes and messages from their stored
 * records. Role and channel objects are written as one initializer list, while messages go through
 * a template that assigns key by key, so that one body can serve both the sorted and the ordered
 * JSON type. Absent optional values become null through one shared helper, which keeps an object's
 * keys the same from record to record; a message's poll is the exception. Nothing here takes a
 * lock or reads the database.
 */
#include "api/forms.hpp"

#include <string>

namespace kestrum::forms {

namespace {

// The default type lets serialize_channel call this without naming one; message_form has to pass
// its own Json, or the ordered form would mix in values of the sorted type.
template <class Json = nlohmann::json>
Json optional_id(const std::optional<std::int64_t>& v) {
    if (v) return *v;
    return nullptr;
}

}  // namespace

nlohmann::json serialize_role(const Role& role) {
    // The cast keeps the mask unsigned: with only bit 63 set it is written as 9223372036854775808
    // and not as a negative number.
    return nlohmann::json{
        {"id", role.id},
        {"name", role.name},
        {"permissions", static_cast<std::uint64_t>(role.permissions)},
        {"position", role.position},
        {"color", role.color},
        {"is_default", role.is_default},
    };
}

nlohmann::json serialize_channel(const Channel& channel) {
    return nlohmann::json{
        {"id", channel.id},
        {"kind", channel.kind},
        {"name", channel.name},
        {"topic", channel.topic},
        {"category_id", optional_id(channel.category_id)},
        {"position", channel.position},
        {"last_message_id", optional_id(channel.last_message_id)},
        {"slowmode", channel.slowmode},
        {"user_limit", channel.user_limit},
    };
}

nlohmann::json registration_mode_value(RegistrationMode mode) {
    return std::string(settings::registration_mode_text(mode));
}

template <class Json>
Json message_form(const ChatMessage& m) {
    // Stays null without a preview, so the key is still sent. The preview and reply_to are tested
    // separately, so a message can name the id it replies to and still carry a null preview.
    Json preview = nullptr;
    if (m.reply_preview) {
        preview = Json::object();
        preview["id"] = m.reply_preview->id;
        preview["author_id"] = m.reply_preview->author_id;
        preview["content"] = m.reply_preview->content;
    }
    // Starts as an explicit array because a default-constructed Json is null: a message without
    // attachments must give [] here, and the same holds for reactions below.
    Json attachments = Json::array();
    for (const auto& a : m.attachments) {
        Json o;
        o["id"] = a.id;
        o["filename"] = a.filename;
        o["size"] = a.size;
        o["mime"] = a.mime;
        attachments.push_back(std::move(o));
    }
    Json reactions = Json::array();
    for (const auto& g : m.reactions) {
        Json o;
        o["emoji"] = g.emoji;
        o["users"] = g.users;
        reactions.push_back(std::move(o));
    }
    // With ordered_json the order of these assignments is the order of the keys on the wire, so
    // moving a line changes the events but not the sorted answers.
    Json o;
    o["id"] = m.id;
    o["channel_id"] = m.channel_id;
    o["author_id"] = m.author_id;
    o["content"] = m.content;
    o["reply_to"] = optional_id<Json>(m.reply_to);
    o["reply_preview"] = std::move(preview);
    o["created_at"] = m.created_at;
    o["edited_at"] = optional_id<Json>(m.edited_at);
    o["mentions"] = m.mentions;
    o["attachments"] = std::move(attachments);
    o["reactions"] = std::move(reactions);
    o["pinned_at"] = optional_id<Json>(m.pinned_at);
    o["forwarded_from"] = optional_id<Json>(m.forwarded_from);
    // Without a poll the key is left out and not set to null, so readers must test for its
    // presence.
    if (m.poll) {
        Json options = Json::array();
        for (const auto& option : m.poll->options) {
            Json x;
            x["text"] = option.text;
            x["voters"] = option.voters;
            options.push_back(std::move(x));
        }
        Json p;
        p["question"] = m.poll->question;
        p["options"] = std::move(options);
        p["multi"] = m.poll->multi;
        p["ends_at"] = optional_id<Json>(m.poll->ends_at);
        o["poll"] = std::move(p);
    }
    return o;
}

// The template's body is visible only in this source file, so other units can link just these two
// instantiations; a further Json type needs its own line here.
template nlohmann::json message_form<nlohmann::json>(const ChatMessage&);
template nlohmann::ordered_json message_form<nlohmann::ordered_json>(const ChatMessage&);

nlohmann::json message_list_json(const std::vector<ChatMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : messages) out.push_back(serialize_message(m));
    return out;
}

}  // namespace kestrum::forms
