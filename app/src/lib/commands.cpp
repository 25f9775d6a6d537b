/*
 * Looks a call's name up in one static table, takes its arguments out of the JSON text one by one
 * and runs the matching body. dispatch_command picks the row, run wraps the call in an Invocation,
 * and the body uses that to fetch state and arguments and to answer. An accessor that fails has
 * already answered, so the body just returns. Synchronous bodies answer through the borrowed
 * Reply; bodies that start a coroutine move it into the completion handler, since the Invocation
 * ends when the body returns.
 */
#include "lib/commands.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/config_json.hpp"
#include "core/json_in.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "host/firewall.hpp"
#include "host/host.hpp"
#include "ink/ink.hpp"
#include "lib/files.hpp"
#include "lib/logging.hpp"
#include "net/net_cmd.hpp"
#include "store/config_store.hpp"

namespace quendra::lib {
namespace fs = std::filesystem;
using kestrum::json_in::detail::describe_value;
using nlohmann::json;
using nlohmann::ordered_json;

// ---- Reply

Reply::Reply(Deliver deliver) : deliver_(std::move(deliver)) {}

// A moved-from std::function is only guaranteed to be in some valid state, so the source is
// emptied by hand. Otherwise its destructor could find a callable left behind and answer the same
// call a second time.
Reply::Reply(Reply&& other) noexcept : deliver_(std::move(other.deliver_)) {
    other.deliver_ = nullptr;
}

// Only the object that still holds deliver_ answers here: a reply that has sent, or was moved
// from, has an empty one and ends silently. Bodies rely on this, since letting a Reply go out of
// scope is enough to end the call with a failure.
Reply::~Reply() {
    if (deliver_) fail_text(kDroppedCallText);
}

// The callable moves to a local and the member is cleared before the call, so a second send, even
// one made from inside deliver, returns at once. The first answer wins: ok_json followed by
// fail_text delivers the success alone.
void Reply::send(Answer a) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(a));
}

// The text is passed on unchecked, so it has to be complete JSON already: a string needs its
// quotes, and a command without a result answers null.
void Reply::ok_json(std::string json) {
    send({true, std::move(json), false});
}
void Reply::ok_raw(std::string bytes) {
    send({true, std::move(bytes), true});
}
// Callers pass plain words; quotes and escapes are added here. An error that is already a JSON
// object belongs in fail_json, or it would arrive quoted as a string.
void Reply::fail_text(std::string_view text) {
    // A text may quote what the page sent (a command name from the request path), which need
    // not be UTF-8: such bytes become the replacement character instead of throwing.
    send({false, json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace),
          false});
}
void Reply::fail_json(std::string json) {
    send({false, std::move(json), false});
}

// Names are compared exactly, so the caller has to ask in lower case. An unfit byte gives the same
// empty result as a missing header: "12" followed by a line feed (byte 10) is refused. The
// returned view points into headers and is valid only while the request lives unchanged.
std::optional<std::string_view> RawRequest::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    for (unsigned char c : it->second) {
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    }
    return std::string_view(it->second);
}

namespace {

constexpr std::string_view kPlaceholderText =
    "Diese Funktion ist in dieser Version noch nicht verfügbar";

// A type failure means the wrong kind of JSON, such as text where a number is due; a value failure
// means the right kind but an unusable value, such as -1 for a u32.
std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const json& v, std::string_view expected) {
    return "invalid value: " + describe_value(v) + ", expected " + std::string(expected);
}

// One call being answered: its arguments are taken in table order and the first that cannot
// be taken answers the failure (the accessor then returns nothing and the body stops).
class Invocation {
  public:
    // A parse error is only kept here, for readable() to report. JSON that is not an object, such
    // as [1], and a raw body both leave args_ as the empty object, so the first required argument
    // then fails as a missing key. Shell, call and reply are held by reference and must outlive
    // this object.
    Invocation(Shell& shell, const Call& call, Reply& reply)
        : shell_(shell), call_(call), reply_(reply) {
        if (const auto* text = std::get_if<std::string>(&call.args)) {
            auto parsed = kestrum::json_in::parse(*text);
            if (!parsed) {
                unreadable_ = parsed.error();
            } else if (parsed->is_object()) {
                args_ = std::move(*parsed);
            }
        }
    }

    Shell& shell() { return shell_; }
    Reply& reply() { return reply_; }
    const RawRequest* raw() const { return std::get_if<RawRequest>(&call_.args); }
    // The label of the calling window.
    const std::string& window() const { return call_.window; }

    // False (and answered) when the argument text itself was not JSON.
    bool readable() {
        // run asks this before it starts the body, so the accessors never work on arguments whose
        // text could not be parsed.
        if (!unreadable_) return true;
        reply_.fail_text("invalid args for command `" + call_.name + "`: " + *unreadable_);
        return false;
    }

    template <class T>
    std::shared_ptr<T> state(std::string_view field) {
        // The result shares ownership, so a body can hand the service to work that outlives the
        // call. Null means the failure is already answered; field serves only the wording of that
        // message.
        auto s = shell_.state.get<T>();
        if (!s) {
            reply_.fail_text("state not managed for field `" + std::string(field) +
                             "` on command `" + call_.name + "`");
        }
        return s;
    }

    std::optional<std::string> text(std::string_view key) {
        const json* v = required(key);
        if (!v) return std::nullopt;
        // A null counts as a wrong type here, unlike in optional_text. Empty text passes, so a
        // body that needs more than that has to check for itself.
        if (!v->is_string()) return fail(key, invalid_type(*v, "a string"));
        return v->get<std::string>();
    }

    // Present: the text or absent; nothing when the value has another type.
    std::optional<std::optional<std::string>> optional_text(std::string_view key) {
        // The result has two levels: the outer optional is empty when the value was refused and
        // answered, the inner one when the key is missing or null. With token as the key, null
        // gives a filled outer and an empty inner, while 5 gives an empty outer. Callers therefore
        // test the outer level and pass on the inner.
        const json* v = find(key);
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) {
            fail(key, invalid_type(*v, "a string"));
            return std::nullopt;
        }
        return std::optional<std::string>(v->get<std::string>());
    }

    std::optional<bool> flag(std::string_view key) {
        const json* v = required(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) return fail(key, invalid_type(*v, "a boolean"));
        return v->get<bool>();
    }

    std::optional<std::uint32_t> u32(std::string_view key) {
        const json* v = required(key);
        if (!v) return std::nullopt;
        if (v->is_number_unsigned()) {
            // The value is read at 64 bits and compared before narrowing, because the cast alone
            // would wrap: 4294967296 would turn into 0 and name another transfer. 4294967295 is
            // the largest number accepted.
            auto x = v->get<std::uint64_t>();
            if (x > std::numeric_limits<std::uint32_t>::max()) {
                return fail(key, invalid_value(*v, "u32"));
            }
            return static_cast<std::uint32_t>(x);
        }
        // is_number_integer also holds for unsigned numbers, so this test has to come after the
        // unsigned branch. What reaches it is a signed integer such as -1, reported as a bad
        // value; 1.5 or "7" falls through to the type failure.
        if (v->is_number_integer()) return fail(key, invalid_value(*v, "u32"));
        return fail(key, invalid_type(*v, "u32"));
    }

    // Any value, null included.
    std::optional<json> value(std::string_view key) {
        const json* v = required(key);
        if (!v) return std::nullopt;
        return *v;
    }

    std::optional<Channel> channel(std::string_view key) {
        const json* v = required(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return fail(key, invalid_type(*v, "a channel handle"));
        std::string_view s = v->get_ref<const std::string&>();
        constexpr std::string_view kPrefix = "__CHANNEL__:";
        // The prefix is cut off and the rest read as the id: "__CHANNEL__:7" gives channel 7. A
        // leading plus is refused separately, so "__CHANNEL__:+7" ends in the failure below, as
        // does text without the prefix.
        if (s.starts_with(kPrefix)) {
            if (auto id = parse_transfer_id(s.substr(kPrefix.size()));
                id && !s.substr(kPrefix.size()).starts_with('+')) {
                return Channel{*id};
            }
        }
        return fail(key, invalid_value(*v, "a channel handle"));
    }

    // The "invalid args" failure for a value the command reads itself.
    std::nullopt_t fail(std::string_view key, std::string_view reason) {
        // The nullopt it returns lets an accessor answer and give up in one return statement,
        // whatever type it yields. A body that calls it directly must still return by itself.
        reply_.fail_text("invalid args `" + std::string(key) + "` for command `" + call_.name +
                         "`: " + std::string(reason));
        return std::nullopt;
    }

  private:
    // The pointer leads into args_ and is valid only while this Invocation lives, which is why the
    // accessors give out copies. A key that is present with null is found; only an absent key
    // yields nullptr.
    const json* find(std::string_view key) const {
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    const json* required(std::string_view key) {
        const json* v = find(key);
        if (!v) {
            fail(key, "command " + call_.name + " missing required key " + std::string(key));
        }
        return v;
    }

    Shell& shell_;
    const Call& call_;
    Reply& reply_;
    json args_ = json::object();
    std::optional<std::string> unreadable_;
};

// ---- Bodies of the commands this shell has now

void app_info(Invocation& in) {
    auto flags = in.state<Flags>("flags");
    if (!flags) return;
    const auto dir = in.shell().data_dir();
    auto env_text = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // A variable that is unset and one that is not valid UTF-8 are treated alike, so the next
        // source is tried. One that is set but empty counts as found: an empty USERNAME gives an
        // empty user_name and USER is not asked.
        if (!v || !kestrum::utf8::valid(v)) return std::nullopt;
        return std::string(v);
    };
    std::string user = env_text("USERNAME").or_else([&] { return env_text("USER"); }).value_or("");
    ordered_json o;
    o["version"] = std::string(kVersion);
    o["data_dir"] = dir.string();
    o["log_dir"] = (dir / "logs").string();
    o["background"] = flags->background;
    o["user_name"] = user;
    // The folder names come from the file system and need not be UTF-8; with the replace handler a
    // bad byte becomes a replacement character, where the default handler would throw.
    in.reply().ok_json(o.dump(-1, ' ', false, json::error_handler_t::replace));
}

void client_log(Invocation& in) {
    auto level = in.text("level");
    if (!level) return;
    auto message = in.text("message");
    if (!message) return;
    // The cut comes before the escaping, so the limit of 2000 applies to the message as sent, and
    // escaping cannot be split halfway by it.
    auto cut = escape_control(kestrum::utf8::prefix(*message, 2000));
    // A level other than "error" or "warn" is logged as Info and not refused, so a message is not
    // lost over an unknown level name.
    auto lv = *level == "error"  ? kestrum::log::Level::Error
              : *level == "warn" ? kestrum::log::Level::Warn
                                 : kestrum::log::Level::Info;
    kestrum::log::emit(lv, "ui", cut);
    in.reply().ok_json("null");
}

void open_folder(Invocation& in) {
    auto path = in.text("path");
    if (!path) return;
    const fs::path p(*path);
    // The check has to come before create_dirs, or a refused path would already have been created
    // on disk by the time the call fails.
    if (!inside_folder(p, in.shell().data_dir())) {
        in.reply().fail_text("Pfad nicht erlaubt");
        return;
    }
    (void)create_dirs(p);
    // The result of create_dirs was ignored on purpose of this step: if the folder could not be
    // made, the opener's own error is what decides the answer.
    if (auto started = in.shell().opener->open_folder(p); !started) {
        in.reply().fail_text(os_error_text(started.error()));
        return;
    }
    in.reply().ok_json("null");
}

void capture_bar_hide(Invocation& in) {
    auto active = in.flag("active");
    if (!active) return;
    in.shell().capture_bar.set_active(*active);
    in.reply().ok_json("null");
}

void set_tray_labels(Invocation& in) {
    auto items = in.state<TrayItems>("items");
    if (!items) return;
    auto open = in.text("open");
    if (!open) return;
    auto quit = in.text("quit");
    if (!quit) return;
    {
        // Both texts are taken before the lock, so it is held only while the items are changed.
        // The labels change together or not at all: with either item absent nothing is set, and
        // the call still answers null.
        std::lock_guard lock(items->mu);
        if (items->open && items->quit) {
            items->open->set_text(*open);
            items->quit->set_text(*quit);
        }
    }
    in.reply().ok_json("null");
}

void config_load(Invocation& in) {
    auto store = in.state<store::ConfigStore>("store");
    if (!store) return;
    auto loaded = store->load();
    // A warning from the start-up's load is shown once, with the next answer.
    auto pending = store->take_warning();
    // A warning from this load goes first. The pending one has been taken by then in either case,
    // so it is dropped when both exist and does not turn up in a later answer.
    if (!loaded.warning) loaded.warning = std::move(pending);
    ordered_json o;
    o["config"] = store::to_json(loaded.config);
    o["warning"] = loaded.warning ? ordered_json(*loaded.warning) : ordered_json(nullptr);
    in.reply().ok_json(o.dump(-1, ' ', false, json::error_handler_t::replace));
}

void config_save(Invocation& in) {
    auto store = in.state<store::ConfigStore>("store");
    if (!store) return;
    auto value = in.value("config");
    if (!value) return;
    auto config = store::read_client_config(*value);
    // A config that cannot be read is answered in the same form as any other bad argument, and
    // save is not reached.
    if (!config) {
        in.fail("config", config.error());
        return;
    }
    if (auto saved = store->save(*config); !saved) {
        in.reply().fail_text(saved.error());
        return;
    }
    in.reply().ok_json("null");
}

void secret_get(Invocation& in) {
    auto name = in.text("name");
    if (!name) return;
    auto v = in.shell().secrets.get(*name);
    // A secret that get does not find is no failure: the answer is null, which the page can tell
    // from an empty secret, answered as "".
    in.reply().ok_json(v ? json(*v).dump() : "null");
}

void secret_set(Invocation& in) {
    auto name = in.text("name");
    if (!name) return;
    auto value = in.optional_text("value");
    if (!value) return;
    // An absent or null value reaches set as an empty optional, distinct from empty text; a number
    // or other type was refused above and changes nothing.
    if (auto done = in.shell().secrets.set(*name, *value); !done) {
        in.reply().fail_text(done.error());
        return;
    }
    in.reply().ok_json("null");
}

void file_save_begin(Invocation& in) {
    auto path = in.text("path");
    if (!path) return;
    // The first step of a saved file: the number answered here is the id that each chunk brings in
    // its x-id header and that file_save_end takes as its "id" argument.
    auto id = in.shell().saves.begin(*path);
    if (!id) return in.reply().fail_text(id.error());
    in.reply().ok_json(std::to_string(*id));
}

void file_save_chunk(Invocation& in) {
    const RawRequest* raw = in.raw();
    std::optional<std::uint32_t> id;
    if (raw) {
        // The id travels in a header because the body is the chunk's bytes and leaves no room for
        // JSON arguments. A call without a raw body, a missing or unfit header and an unreadable
        // number all end in the same failure below.
        if (auto h = raw->header("x-id")) id = parse_transfer_id(*h);
    }
    if (!id) return in.reply().fail_text("x-id fehlt");
    auto count = in.shell().saves.chunk(
        *id, std::span(reinterpret_cast<const std::uint8_t*>(raw->body.data()), raw->body.size()));
    if (!count) return in.reply().fail_text(count.error());
    in.reply().ok_json(std::to_string(*count));
}

void file_save_end(Invocation& in) {
    auto id = in.u32("id");
    if (!id) return;
    // Both arguments are required, so a call that leaves keep out fails before end is reached and
    // the transfer is not ended by a guess.
    auto keep = in.flag("keep");
    if (!keep) return;
    auto count = in.shell().saves.end(*id, *keep);
    if (!count) return in.reply().fail_text(count.error());
    in.reply().ok_json(std::to_string(*count));
}

void remote_set_target(Invocation& in) {
    auto label = in.optional_text("label");
    if (!label) return;
    in.shell().remote.set_target(*label);
    in.reply().ok_json("null");
}

void remote_inject(Invocation& in) {
    auto cmds = in.value("cmds");
    if (!cmds) return;
    if (!cmds->is_array()) {
        in.fail("cmds", invalid_type(*cmds, "a sequence"));
        return;
    }
    std::vector<remotectl::Cmd> list;
    list.reserve(cmds->size());
    // The first element that read_cmd refuses fails the whole call, so one bad entry among ten
    // gives a failure and not a partial success. An empty array is accepted.
    for (const auto& element : *cmds) {
        auto cmd = remotectl::read_cmd(element);
        if (!cmd) {
            in.fail("cmds", cmd.error());
            return;
        }
        list.push_back(*cmd);
    }
    // The commands are read and checked, then dropped: no input is posted to the system.
    in.reply().ok_json("null");
}

void remote_set_allowed(Invocation& in) {
    auto allowed = in.flag("allowed");
    if (!allowed) return;
    in.shell().remote.set_allowed(*allowed);
    in.reply().ok_json("null");
}

void ink_overlay(Invocation& in) {
    auto show = in.flag("show");
    if (!show) return;
    // The reply is moved out because the window layer answers through a callback, which may come
    // after this body has returned.
    ink::overlay(in.shell(), *show, std::move(in.reply()));
}

// ---- Hosting: the rows take their arguments; the bodies are in host/.

// The state and the "id" that most host commands take first; no manager when either could not
// be taken (the failure is answered).
struct HostArgs {
    // Callers test hosts alone: an empty pointer covers both a missing manager and a missing id,
    // and the id is meaningful only when hosts is set.
    std::shared_ptr<HostManager> hosts;
    std::string id;
};
// The state is asked for before the id, so a call that lacks both is answered with the state
// failure. Bodies take their further arguments after this, which fixes the order of failures for
// the whole command.
HostArgs host_and_id(Invocation& in) {
    auto hosts = in.state<HostManager>("hosts");
    if (!hosts) return {};
    auto id = in.text("id");
    if (!id) return {};
    return {std::move(hosts), std::move(*id)};
}

// A success has to hold finished JSON, since it goes out as it is; an error is plain text and gets
// its quotes in fail_text.
void answer(Reply& reply, const host::Outcome<std::string>& r) {
    if (r) {
        reply.ok_json(*r);
    } else {
        reply.fail_text(r.error());
    }
}

// Runs a task command's coroutine on the runtime; it answers when it ends.
void answer_later(Invocation& in, boost::asio::awaitable<host::Outcome<std::string>> work) {
    // The handler owns the reply, so the call stays open until the coroutine ends. On an exception
    // r holds no result and is not looked at. The same happens if the handler is destroyed without
    // running: the reply goes with it and answers the failure.
    boost::asio::co_spawn(in.shell().executor, std::move(work),
                          [reply = std::move(in.reply())](std::exception_ptr e,
                                                          host::Outcome<std::string> r) mutable {
                              // A coroutine that threw leaves the reply to answer itself when
                              // dropped.
                              if (!e) answer(reply, r);
                          });
}

template <class F>
void host_sync(Invocation& in, F body) {
    auto hosts = in.state<HostManager>("hosts");
    if (!hosts) return;
    // The body runs to its end on the calling thread with a borrowed manager, so this helper suits
    // only work that does not outlive the call.
    answer(in.reply(), body(*hosts));
}

void host_list(Invocation& in) {
    host_sync(in, [](HostManager& m) { return host::host_list(m); });
}

void host_status(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    answer(in.reply(), host::host_status(*hosts, id));
}

// A task command on one host named by "id".
template <class F>
void host_by_id(Invocation& in, F body) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    // Manager and id are moved into the body because the coroutine goes on after this Invocation
    // is gone; a reference to either local would dangle.
    answer_later(in, body(std::move(hosts), std::move(id)));
}

void host_create(Invocation& in) {
    auto hosts = in.state<HostManager>("hosts");
    if (!hosts) return;
    auto name = in.text("name");
    if (!name) return;
    auto exposed = in.flag("exposed");
    if (!exposed) return;
    answer_later(in, host::host_create(std::move(hosts), std::move(*name), *exposed));
}

void host_set_relay(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    auto enabled = in.flag("enabled");
    if (!enabled) return;
    answer_later(in, host::host_set_relay(std::move(hosts), std::move(id), *enabled));
}

void host_remove(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    // There is no default: a call without deleteData fails, so neither keeping nor deleting the
    // data happens unasked.
    auto delete_data = in.flag("deleteData");
    if (!delete_data) return;
    answer_later(in, host::host_remove(std::move(hosts), std::move(id), *delete_data));
}

void host_rename(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    auto name = in.text("name");
    if (!name) return;
    answer(in.reply(), host::host_rename(*hosts, id, *name));
}

void host_set_autostart(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    auto autostart = in.flag("autostart");
    if (!autostart) return;
    answer(in.reply(), host::host_set_autostart(*hosts, id, *autostart));
}

void host_setup_done(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    answer(in.reply(), host::host_setup_done(*hosts, id));
}

void host_config(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    answer(in.reply(), host::host_config(*hosts, id));
}

void host_config_save(Invocation& in) {
    auto [hosts, id] = host_and_id(in);
    if (!hosts) return;
    auto value = in.value("config");
    if (!value) return;
    // The config is checked before the coroutine starts, so a bad one is answered at once and
    // host_config_save receives a complete, owned value.
    auto config = kestrum::config_json::read_config(*value);
    if (!config) {
        in.fail("config", config.error());
        return;
    }
    answer_later(in, host::host_config_save(std::move(hosts), std::move(id), std::move(*config)));
}

void quit_app(Invocation& in) {
    // Without a HostManager there is nothing to stop.
    auto hosts = in.shell().state.get<HostManager>();
    auto app = in.shell().app;
    // The lambda captures nothing, because a coroutine does not keep its closure alive. The
    // manager comes in as a parameter instead, which is stored in the coroutine's frame and lasts
    // until stopping is done.
    auto stop = [](std::shared_ptr<HostManager> m) -> boost::asio::awaitable<void> {
        auto stopping = host::stop_all_hosts(std::move(m));
        co_await std::move(stopping);
    };
    // The exception is ignored, so a failed stop cannot keep the app from closing. The answer goes
    // out before exit, and app is captured by itself because the Invocation no longer exists when
    // the handler runs.
    boost::asio::co_spawn(in.shell().executor, stop(std::move(hosts)),
                          [reply = std::move(in.reply()), app](std::exception_ptr) mutable {
                              reply.ok_json("null");
                              app->exit(0);
                          });
}

// The firewall probes run on the hosted servers' blocking pool.
template <class F>
void firewall(Invocation& in, F body) {
    auto hosts = in.shell().state.get<HostManager>();
    // A missing manager is no failure here, unlike in the host commands: the answer is the default
    // status, and no probe runs.
    if (!hosts) {
        in.reply().ok_json(host::serialize_firewall_status({}));
        return;
    }
    // The generic r lets one handler serve bodies with different results: a plain string is sent
    // as JSON, anything else goes through answer and may be a failure. After an exception the
    // handler returns early and the dropped reply answers.
    boost::asio::co_spawn(in.shell().executor, body(hosts->options.runtime.pool),
                          [reply = std::move(in.reply())](std::exception_ptr e, auto r) mutable {
                              if (e) return;
                              if constexpr (std::is_same_v<decltype(r), std::string>) {
                                  reply.ok_json(std::move(r));
                              } else {
                                  answer(reply, r);
                              }
                          });
}

// ---- Commands whose bodies come with later parts of the shell: they read their arguments
// like the finished commands, then answer that they are not available yet.

enum class Arg { Text, OptText, Flag, U32, Value, Chan };
struct ArgSpec {
    std::string_view key;
    Arg kind;
};

bool take_args(Invocation& in, std::initializer_list<ArgSpec> specs) {
    for (const auto& a : specs) {
        bool ok = false;
        switch (a.kind) {
            case Arg::Text:
                ok = in.text(a.key).has_value();
                break;
            case Arg::OptText:
                ok = in.optional_text(a.key).has_value();
                break;
            case Arg::Flag:
                ok = in.flag(a.key).has_value();
                break;
            case Arg::U32:
                ok = in.u32(a.key).has_value();
                break;
            case Arg::Value:
                ok = in.value(a.key).has_value();
                break;
            case Arg::Chan:
                ok = in.channel(a.key).has_value();
                break;
        }
        if (!ok) return false;
    }
    return true;
}

template <class State>
void pending(Invocation& in, std::string_view field, std::initializer_list<ArgSpec> specs) {
    if constexpr (!std::is_void_v<State>) {
        if (!in.state<State>(field)) return;
    }
    if (!take_args(in, specs)) return;
    in.reply().fail_text(kPlaceholderText);
}

using Body = void (*)(Invocation&);

// The body is a plain function pointer, so the lambdas in the table convert to it only as long as
// they capture nothing; what they need has to come through the Invocation.
struct Entry {
    CommandInfo info;
    Body body;
};

constexpr Arg T = Arg::Text, O = Arg::OptText, F = Arg::Flag;

// The size is written out, so a new row means raising the 40 here and in kInfos. Too many rows do
// not compile, but too few leave blank entries with an empty name and a null body. The flag
// decides the thread: a row with false runs inside dispatch_command and must not wait.
const std::array<Entry, 40> kTable{{
    {{"app_info", false}, app_info},
    {{"client_log", false}, client_log},
    {{"open_folder", false}, open_folder},
    {{"capture_bar_hide", false}, capture_bar_hide},
    {{"set_tray_labels", false}, set_tray_labels},
    {{"quit_app", true}, quit_app},
    {{"config_load", false}, config_load},
    {{"config_save", false}, config_save},
    {{"secret_get", false}, secret_get},
    {{"secret_set", false}, secret_set},
    {{"file_save_begin", false}, file_save_begin},
    {{"file_save_chunk", false}, file_save_chunk},
    {{"file_save_end", false}, file_save_end},
    {{"host_list", false}, host_list},
    {{"host_status", false}, host_status},
    {{"host_create", true}, host_create},
    {{"host_start", true},
     [](Invocation& in) {
         host_by_id(in, [](auto m, std::string id) { return host::host_start(m, std::move(id)); });
     }},
    {{"host_stop", true},
     [](Invocation& in) {
         host_by_id(in, [](auto m, std::string id) { return host::host_stop(m, std::move(id)); });
     }},
    {{"host_restart", true},
     [](Invocation& in) {
         host_by_id(in,
                    [](auto m, std::string id) { return host::host_restart(m, std::move(id)); });
     }},
    {{"host_set_relay", true}, host_set_relay},
    {{"host_remove", true}, host_remove},
    {{"host_rename", false}, host_rename},
    {{"host_set_autostart", false}, host_set_autostart},
    {{"host_setup_done", false}, host_setup_done},
    {{"host_config", false}, host_config},
    // Under the manager's edit lock, which a synchronous command cannot wait for.
    {{"host_config_save", true}, host_config_save},
    {{"host_config_reset", true},
     [](Invocation& in) {
         host_by_id(
             in, [](auto m, std::string id) { return host::host_config_reset(m, std::move(id)); });
     }},
    {{"firewall_check", true},
     [](Invocation& in) { firewall(in, [](auto pool) { return host::firewall_check(pool); }); }},
    {{"firewall_open", true},
     [](Invocation& in) { firewall(in, [](auto pool) { return host::firewall_open(pool); }); }},
    {{"net_bytes", true},
     [](Invocation& in) {
         // State comes first, then the arguments in a fixed order, and the first one that fails is
         // the one reported. Everything is taken before the reply is moved, because a failure
         // after that would find an empty reply and say nothing.
         auto state = in.state<NetState>("state");
         if (!state) return;
         auto address = in.text("address");
         if (!address) return;
         auto fingerprint = in.optional_text("fingerprint");
         if (!fingerprint) return;
         auto path = in.text("path");
         if (!path) return;
         auto token = in.optional_text("token");
         if (!token) return;
         net_cmd::net_bytes(in.shell(), *state, std::move(in.reply()), std::move(*address),
                            std::move(*fingerprint), std::move(*path), std::move(*token));
     }},
    {{"net_http", true},
     [](Invocation& in) {
         auto state = in.state<NetState>("state");
         if (!state) return;
         auto address = in.text("address");
         if (!address) return;
         auto fingerprint = in.optional_text("fingerprint");
         if (!fingerprint) return;
         auto method = in.text("method");
         if (!method) return;
         auto path = in.text("path");
         if (!path) return;
         auto token = in.optional_text("token");
         if (!token) return;
         auto body = in.optional_text("body");
         if (!body) return;
         net_cmd::net_http(in.shell(), *state, std::move(in.reply()), std::move(*address),
                           std::move(*fingerprint), std::move(*method), std::move(*path),
                           std::move(*token), std::move(*body));
     }},
    {{"net_download", true},
     [](Invocation& in) {
         auto state = in.state<NetState>("state");
         if (!state) return;
         auto address = in.text("address");
         if (!address) return;
         auto fingerprint = in.optional_text("fingerprint");
         if (!fingerprint) return;
         auto path = in.text("path");
         if (!path) return;
         // The token is required here, while net_bytes and net_http also accept a missing or null
         // one.
         auto token = in.text("token");
         if (!token) return;
         auto dest = in.text("dest");
         if (!dest) return;
         auto download_id = in.text("downloadId");
         if (!download_id) return;
         net_cmd::net_download(in.shell(), *state, std::move(in.reply()), std::move(*address),
                               std::move(*fingerprint), std::move(*path), std::move(*token),
                               std::move(*dest), std::move(*download_id));
     }},
    // Takes its raw request itself: what is missing is the body's business.
    {{"net_upload", true},
     [](Invocation& in) {
         auto state = in.state<NetState>("state");
         if (!state) return;
         // raw() points into the Call, which lives only until the posted handler ends, and is null
         // when the call brought JSON text. What is needed later has to be taken out before
         // net_upload returns.
         net_cmd::net_upload(in.shell(), *state, std::move(in.reply()), in.raw());
     }},
    {{"ws_open", true},
     [](Invocation& in) {
         auto state = in.state<NetState>("state");
         if (!state) return;
         auto id = in.text("id");
         if (!id) return;
         auto address = in.text("address");
         if (!address) return;
         auto fingerprint = in.optional_text("fingerprint");
         if (!fingerprint) return;
         auto on_event = in.channel("onEvent");
         if (!on_event) return;
         // The channel id is passed with the label of the calling window, since the events belong
         // to the window that opened the channel.
         net_cmd::ws_open(in.shell(), *state, std::move(in.reply()), in.window(), std::move(*id),
                          std::move(*address), std::move(*fingerprint), *on_event);
     }},
    {{"ws_send", false},
     [](Invocation& in) {
         auto state = in.state<NetState>("state");
         if (!state) return;
         auto id = in.text("id");
         if (!id) return;
         auto text = in.text("text");
         if (!text) return;
         // The reply is lent, not moved, so ws_send has to answer before it returns; otherwise the
         // call ends as a dropped one.
         net_cmd::ws_send(*state, in.reply(), *id, std::move(*text));
     }},
    {{"ws_close", false},
     [](Invocation& in) {
         auto state = in.state<NetState>("state");
         if (!state) return;
         auto id = in.text("id");
         if (!id) return;
         net_cmd::ws_close(*state, in.reply(), *id);
     }},
    {{"remote_set_allowed", false}, remote_set_allowed},
    {{"remote_set_target", false}, remote_set_target},
    {{"remote_inject", false}, remote_inject},
    {{"ink_overlay", true}, ink_overlay},
}};

// A copy of the public part of each row, in the same order, so that commands() can hand out a span
// without exposing the bodies. It must stay below kTable, because it is filled from it during
// start-up.
const std::array<CommandInfo, 40> kInfos = [] {
    std::array<CommandInfo, 40> a{};
    for (std::size_t i = 0; i < kTable.size(); ++i) a[i] = kTable[i].info;
    return a;
}();

// The Invocation lives on this stack frame and refers to the caller's call and reply. Work that
// goes on after the body returns must therefore own what it uses.
void run(Shell& shell, const Call& call, Reply& reply, Body body) {
    Invocation in(shell, call, reply);
    if (!in.readable()) return;
    body(in);
}

}  // namespace

std::span<const CommandInfo> commands() {
    return kInfos;
}

void dispatch_command(Shell& shell, Call call, Reply reply) {
    const Entry* entry = nullptr;
    // Names are compared exactly and the first match wins, so a second row with the same name
    // would never be reached.
    for (const auto& e : kTable) {
        if (e.info.name == call.name) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        reply.fail_text("Command " + call.name + " not found");
        return;
    }
    if (!entry->info.task) {
        run(shell, call, reply, entry->body);
        return;
    }
    // The call, the reply and the body pointer move into the handler, because this function
    // returns before it runs. The shell is captured by reference and has to outlive the queued
    // work. A handler that is discarded unrun takes the reply with it, which then answers the
    // failure.
    boost::asio::post(shell.executor,
                      [&shell, call = std::move(call), reply = std::move(reply),
                       body = entry->body]() mutable { run(shell, call, reply, body); });
}

}  // namespace quendra::lib
