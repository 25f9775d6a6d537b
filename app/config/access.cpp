/*
 * Turns compact lists of operation phrases into allow and deny rules, applies two fixed window
 * grants to them, and decides for a single call whether its caller may make it. Data runs from
 * build_manifests and window_grants into resolve_grants, whose table consult reads for a command;
 * opener_admits then checks a URL against the entries consult returned. The stages are joined by
 * plain strings, so a grant naming a rule that the lists do not yield makes resolve_grants fail,
 * and a family command without a matching entry is refused. Admissions point into the command
 * table, which must outlive them unchanged.
 */
#include "config/access.hpp"

#include <algorithm>
#include <array>

namespace quendra::lib {

namespace {

// One command family: its operations in the order of their rule identifiers and the
// operations its default group names, in the group's order. Operations are phrases of
// lower-case words separated by spaces, listed with commas between them.
struct FamilyDef {
    // Becomes the manifest key in full, so grants write "core:window"; family_name shortens it
    // only for command keys.
    std::string_view key;
    std::string_view operations;
    // Each phrase here must also stand in operations. Group members are built from the phrase
    // alone, so one without a rule shows up only when resolve_grants expands the group and fails.
    std::string_view default_group;
};

// Long lists are adjacent literals that the compiler joins, so a break inside a phrase needs its
// space kept: "fetch data store " and "identifiers" give one operation. Without that space the
// rule and command names would change.
constexpr std::array kFamilies = {
    FamilyDef{"autostart", "disable, enable, is enabled", "enable, disable, is enabled"},
    FamilyDef{"core:app",
              "app hide, app show, bundle type, default window icon, exit, fetch data store "
              "identifiers, identifier, name, register listener, remove data store, remove "
              "listener, set app theme, set dock visibility, shell version, supports multiple "
              "windows, version",
              "version, name, shell version, identifier, bundle type, register listener, remove "
              "listener, supports multiple windows"},
    FamilyDef{"core:event", "emit, emit to, listen, unlisten", "listen, unlisten, emit, emit to"},
    FamilyDef{"core:image", "from bytes, from path, new, rgba, size",
              "new, from bytes, from path, rgba, size"},
    FamilyDef{"core:menu",
              "append, create default, get, insert, is checked, is enabled, items, new, popup, "
              "prepend, remove, remove at, set accelerator, set as app menu, set as help menu "
              "for nsapp, set as window menu, set as windows menu for nsapp, set checked, set "
              "enabled, set icon, set text, text",
              "new, append, prepend, insert, remove, remove at, items, get, popup, create "
              "default, set as app menu, set as window menu, text, set text, is enabled, set "
              "enabled, set accelerator, set as windows menu for nsapp, set as help menu for "
              "nsapp, is checked, set checked, set icon"},
    FamilyDef{"core:path",
              "basename, dirname, extname, is absolute, join, normalize, resolve, resolve "
              "directory",
              "resolve directory, resolve, normalize, join, dirname, extname, basename, is "
              "absolute"},
    FamilyDef{"core:resources", "close", "close"},
    FamilyDef{"core:tray",
              "get by id, new, remove by id, set icon, set icon as template, set icon with as "
              "template, set menu, set show menu on left click, set temp dir path, set title, "
              "set tooltip, set visible",
              "new, get by id, remove by id, set icon, set menu, set tooltip, set title, set "
              "visible, set temp dir path, set icon as template, set icon with as template, set "
              "show menu on left click"},
    FamilyDef{"core:webview",
              "clear all browsing data, create webview, create webview window, get all "
              "webviews, internal toggle devtools, print, reparent, set webview auto resize, set "
              "webview background color, set webview focus, set webview position, set webview "
              "size, set webview zoom, webview close, webview hide, webview position, webview "
              "show, webview size",
              "get all webviews, webview position, webview size, internal toggle devtools"},
    FamilyDef{"core:window",
              "activity name, available monitors, center, close, create, current monitor, "
              "cursor position, destroy, get all windows, hide, inner position, inner size, "
              "internal toggle maximize, is always on top, is closable, is decorated, is "
              "enabled, is focused, is fullscreen, is maximizable, is maximized, is "
              "minimizable, is minimized, is resizable, is visible, maximize, minimize, monitor "
              "from point, outer position, outer size, primary monitor, request user attention, "
              "scale factor, scene identifier, set always on bottom, set always on top, set "
              "background color, set badge count, set badge label, set closable, set content "
              "protected, set cursor grab, set cursor icon, set cursor position, set cursor "
              "visible, set decorations, set effects, set enabled, set focus, set focusable, "
              "set fullscreen, set fullscreen on monitor, set icon, set ignore cursor events, "
              "set max size, set maximizable, set min size, set minimizable, set overlay icon, "
              "set position, set progress bar, set resizable, set shadow, set simple "
              "fullscreen, set size, set size constraints, set skip taskbar, set theme, set "
              "title, set title bar style, set visible on all workspaces, show, start dragging, "
              "start resize dragging, theme, title, toggle maximize, unmaximize, unminimize",
              "get all windows, scale factor, inner position, outer position, inner size, outer "
              "size, is fullscreen, is minimized, is maximized, is focused, is decorated, is "
              "resizable, is maximizable, is minimizable, is closable, is visible, is enabled, "
              "title, current monitor, primary monitor, monitor from point, available monitors, "
              "cursor position, theme, is always on top, activity name, scene identifier, "
              "internal toggle maximize"},
    FamilyDef{"dialog", "ask, confirm, message, open, save", "message, save, open"},
    FamilyDef{"quendra",
              "keep alive, register listener, remove listener, start screen capture, stop "
              "screen capture",
              "keep alive, start screen capture, stop screen capture, register listener, remove "
              "listener"},
    FamilyDef{"global-shortcut",
              "is registered, register, register all, unregister, unregister all", ""},
    FamilyDef{"notification",
              "batch, cancel, check permissions, create channel, delete channel, get active, get "
              "pending, is permission granted, list channels, notify, permission state, "
              "register action types, register listener, remove active, remove listener, "
              "request permission, show",
              "is permission granted, request permission, notify, register action types, "
              "register listener, remove listener, cancel, get pending, remove active, get "
              "active, check permissions, show, batch, list channels, delete "
              "channel, create channel, permission state"},
    FamilyDef{"opener", "open path, open url, reveal item in dir", "open url, reveal item in dir"},
};

// The umbrella family's default group: the built-in families' default groups, in this order.
constexpr std::array<std::string_view, 9> kUmbrellaMembers = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"};

// The results are views into the given list, whose text must outlive them. Only leading spaces are
// dropped; a space before a comma would stay and become a separator in the rule name. An empty
// list gives no items, which is how global-shortcut gets an empty default group.
std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> out;
    while (!list.empty()) {
        // Without a comma this is npos, and substr(0, npos) takes the whole remainder as the last
        // item.
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (!item.empty()) out.push_back(item);
        // The npos case needs its own branch: npos + 1 wraps to 0, so the same remainder would be
        // taken again and the loop would not end.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return out;
}

std::string joined(std::string_view phrase, char sep) {
    std::string out(phrase);
    std::replace(out.begin(), out.end(), ' ', sep);
    return out;
}

// The rule suffix ("is-enabled") and the command ("is_enabled") of an operation.
std::string rule_name(std::string_view family, std::string_view op) {
    // This name keeps its camel case for this family only. The same phrase in core:app gives
    // "allow-register-listener".
    if (family == "quendra" && op == "register listener") return "registerListener";
    return joined(op, '-');
}

std::string command_name(std::string_view family, std::string_view op) {
    // Both operations share the command "message", so allow-ask and allow-confirm open the same
    // key as allow-message, and deny-ask would close that key for all three.
    if (family == "dialog" && (op == "ask" || op == "confirm")) return "message";
    if (family == "quendra" && op == "register listener") return "registerListener";
    return joined(op, '_');
}

// The inner braces make a key and value pair, so the result is the object {"url": pattern}, the
// shape opener_admits looks for.
nlohmann::json url_entry(std::string_view pattern) {
    return {{"url", pattern}};
}

// A family key in a command key: the built-in families under their bare names.
std::string_view family_name(std::string_view key) {
    // 5 is the length of "core:". "core:window" becomes "window", while "dialog" and the bare
    // "core" pass unchanged.
    if (key.starts_with("core:")) key.remove_prefix(5);
    return key;
}

}  // namespace

// Builds the table afresh on each call from the constants above. For "core:window" the operation
// "set title" gives the rules "allow-set-title" and "deny-set-title", both about the command
// "set_title". The umbrella "core" comes last and has a group but no rules.
ManifestTable build_manifests() {
    ManifestTable table;
    for (const FamilyDef& f : kFamilies) {
        AccessManifest m;
        AccessSet group{"default", "", {}};
        for (std::string_view op : split_list(f.default_group))
            group.members.push_back("allow-" + rule_name(f.key, op));
        // This member has no operation behind it, so its rule is added by hand below; without that
        // rule, resolving the opener's default group would fail.
        if (f.key == "opener") group.members.push_back("allow-default-urls");
        m.default_group = std::move(group);

        for (std::string_view op : split_list(f.operations)) {
            std::string name = rule_name(f.key, op);
            std::string cmd = command_name(f.key, op);
            // The allow rule fills only the first command list and the deny rule only the second,
            // so naming a rule in a grant affects just one of the two maps of the command table.
            m.rules.emplace("allow-" + name, AccessRule{"allow-" + name, {cmd}, {}, {}, {}});
            m.rules.emplace("deny-" + name, AccessRule{"deny-" + name, {}, {cmd}, {}, {}});
        }
        if (f.key == "opener") {
            std::vector<nlohmann::json> urls = {url_entry("mailto:*"), url_entry("tel:*"),
                                                url_entry("http://*"), url_entry("https://*")};
            m.rules.emplace("allow-default-urls",
                            AccessRule{"allow-default-urls", {}, {}, std::move(urls), {}});
        }
        table.emplace(std::string(f.key), std::move(m));
    }

    AccessManifest core;
    AccessSet group{"default", "", {}};
    // The full family key is written with the group name after a second colon, as in
    // "core:tray:default", which Resolver::item splits again at the last colon.
    for (std::string_view fam : kUmbrellaMembers)
        group.members.push_back("core:" + std::string(fam) + ":default");
    core.default_group = std::move(group);
    table.emplace("core", std::move(core));
    return table;
}

// Each reference is resolved in the order given here, which is also the order of the entries under
// a command key. A family or rule misspelt here compiles, and makes resolve_grants fail as a
// whole.
std::vector<WindowGrant> window_grants() {
    // Builds references without scope entries; the one reference that carries a scope is written
    // out separately.
    auto refs = [](std::string_view family, std::initializer_list<std::string_view> items) {
        std::vector<GrantRef> out;
        for (std::string_view i : items) out.push_back({std::string(family), std::string(i), {}});
        return out;
    };
    // The web view list stays empty and matches nothing, so the window label alone decides.
    // Without a remote pattern the grant holds for the shell's own content only.
    WindowGrant main{{std::string(kMainWindow)}, {}, std::nullopt, {}};
    auto add = [&](std::vector<GrantRef> more) {
        main.refs.insert(main.refs.end(), more.begin(), more.end());
    };
    // This one reference expands to the default groups of all nine built-in families.
    add(refs("core", {"default"}));
    // Mostly operations that change the window, which the default group leaves out. The last two
    // are in that group as well, so their keys get a second entry for this window; consult then
    // returns both, with the same outcome.
    add(refs("core:window",
             {"allow-close", "allow-minimize", "allow-request-user-attention", "allow-set-focus",
              "allow-set-title", "allow-show", "allow-start-dragging", "allow-toggle-maximize",
              "allow-internal-toggle-maximize", "allow-is-maximized"}));
    add(refs("autostart", {"default"}));
    // The default group already holds allow-message, so "plugin:dialog|message" ends up with three
    // entries: one each from message, ask and confirm.
    add(refs("dialog", {"default", "allow-ask", "allow-confirm"}));
    // The default group of this family is empty, so naming "default" would resolve without error
    // and grant nothing.
    add(refs("global-shortcut", {"allow-is-registered", "allow-register", "allow-unregister"}));
    add(refs("notification", {"default"}));
    main.refs.push_back({"opener",
                         "allow-open-url",
                         {url_entry("https://*"), url_entry("http://*"), url_entry("mailto:*")}});

    // This window gets the four event commands and nothing else. "plugin:event|listen" therefore
    // holds two entries, one for the main window and one for this one.
    WindowGrant ink{{"ink"}, {}, std::nullopt, refs("core:event", {"default"})};
    return {std::move(main), std::move(ink)};
}

namespace {

// Holds references only, so the manifests and the table must outlive it. Entries are written as
// the groups are walked; after an error the table is left partly filled, and resolve_grants
// discards it.
struct Resolver {
    const ManifestTable& manifests;
    CommandTable& table;

    // Appends one entry per command and copies the grant's patterns into it, so the table does not
    // depend on the grants afterwards. An empty command list adds nothing.
    void add(std::map<std::string, std::vector<GrantEntry>, std::less<>>& map,
             std::string_view family, const std::vector<std::string>& commands,
             const WindowGrant& g, std::optional<std::uint64_t> scope) {
        for (const std::string& cmd : commands) {
            // For "core:window" and "set_title" the key is "plugin:window|set_title", the exact
            // text consult is asked for.
            std::string key =
                std::string(kFamilyMarker) + std::string(family_name(family)) + "|" + cmd;
            map[key].push_back(GrantEntry{g.remote, g.windows, g.webviews, scope});
        }
    }

    // A rule identifier or a group of `family`; the umbrella's members are other families'
    // groups ("core:window:default").
    std::expected<void, std::string> item(std::string_view family, std::string_view id,
                                          const WindowGrant& g,
                                          std::optional<std::uint64_t> scope) {
        auto m = manifests.find(family);
        if (m == manifests.end())
            return std::unexpected("no command family " + std::string(family));
        // The group is tested before the rules, so a rule with the group's identifier could not be
        // reached by name.
        if (m->second.default_group && id == m->second.default_group->identifier) {
            for (const std::string& member : m->second.default_group->members) {
                // The last colon is the one that counts: "core:window:default" splits into
                // "core:window" and "default", where the first colon would give the family "core".
                std::size_t colon = member.rfind(':');
                std::string_view owner = family, name = member;
                // A colon alone does not make a member foreign: the text before it must be a known
                // family key. Otherwise the whole member is looked up as a rule of the current
                // family.
                if (colon != std::string::npos && manifests.contains(member.substr(0, colon))) {
                    owner = std::string_view(member).substr(0, colon);
                    name = std::string_view(member).substr(colon + 1);
                }
                // The member is resolved with the same grant and scope, so a scope on a group
                // reaches every rule in it. For "core" the recursion goes two steps down, to the
                // family's group and then to its rules. The first failure ends the walk.
                if (auto r = item(owner, name, g, scope); !r) return r;
            }
            return {};
        }
        auto r = m->second.rules.find(id);
        if (r == m->second.rules.end())
            return std::unexpected("no rule " + std::string(id) + " in " + std::string(family));
        add(table.allowed, family, r->second.allow, g, scope);
        // Denied entries carry no scope, since consult refuses by origin alone and opener_admits
        // reads scopes from admitted entries only.
        add(table.denied, family, r->second.deny, g, std::nullopt);
        return {};
    }
};

}  // namespace

// Stops at the first reference that does not resolve and returns its error instead of a partial
// table, so a caller never sees some of the grants applied.
std::expected<CommandTable, std::string> resolve_grants(const ManifestTable& manifests,
                                                        const std::vector<WindowGrant>& grants) {
    CommandTable table;
    Resolver r{manifests, table};
    // Runs on across all grants, so a number names one scope in the whole table. A reference
    // without scope entries uses up no number.
    std::uint64_t next_scope = 1;
    for (const WindowGrant& g : grants) {
        for (const GrantRef& ref : g.refs) {
            std::optional<std::uint64_t> scope;
            if (!ref.allow_scope.empty()) {
                scope = next_scope++;
                table.scopes.emplace(*scope, AccessScope{ref.allow_scope, {}});
            }
            if (auto ok = r.item(ref.family, ref.item, g, scope); !ok)
                return std::unexpected(ok.error());
        }
    }
    // Sends commands without the family marker to the fixed rule in consult instead of the two
    // maps.
    table.own_commands = false;
    return table;
}

// Tracing "a*bc" on "abbc": "a" matches, the star first takes nothing, "b" matches, then "c" meets
// the second "b". The star takes one more character and "bc" is tried again from there, which fits
// the rest. An empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: the last "*" seen.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star starts out matching nothing, and mark remembers where its run begins. A
            // later star replaces the earlier one, which is enough because whatever the earlier
            // one could still take, the later one can take too.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star swallow one more character and retries the pattern behind it.
            // Since mark only grows, the loop ends.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// Own content matches an entry without a remote pattern; any other page one whose pattern
// matches its address.
bool origin_matches(const GrantEntry& e, const Caller& c) {
    if (!e.remote) return c.own_content;
    // The test for own content keeps a wide remote pattern such as "*" from covering the shell's
    // own pages.
    return !c.own_content && glob_match(*e.remote, c.url);
}

// The origin must fit, and then one label is enough, the web view's or the window's. An empty
// pattern list matches no label, so an entry with both lists empty admits nobody.
bool matches(const GrantEntry& e, const Caller& c) {
    if (!origin_matches(e, c)) return false;
    auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, label); });
    };
    return any(e.webviews, c.webview) || any(e.windows, c.window);
}

std::string refusal(std::string_view command) {
    return "Der Befehl „" + std::string(command) + "“ ist hier nicht erlaubt.";
}

}  // namespace

// Denials are looked at before permissions, so no allow entry can outweigh one. Success with an
// empty list occurs only for the program's own commands, so callers must test the result itself
// and not whether it holds entries.
Admission consult(const CommandTable& table, const Caller& caller, std::string_view command) {
    if (!command.starts_with(kFamilyMarker) && !table.own_commands) {
        // The program's own commands: only the main window's own page may call them.
        if (caller.own_content && caller.window == kMainWindow)
            return std::vector<const GrantEntry*>{};
        return std::unexpected(refusal(command));
    }
    // Only the origin is compared here, not the labels: a deny rule in one window's grant refuses
    // the command to callers of the same origin in every window.
    if (auto d = table.denied.find(command); d != table.denied.end())
        for (const GrantEntry& e : d->second)
            if (origin_matches(e, caller)) return std::unexpected(refusal(command));

    // Collects all matching entries instead of stopping at the first, because each may bring a
    // scope of its own that opener_admits needs.
    std::vector<const GrantEntry*> kept;
    if (auto a = table.allowed.find(command); a != table.allowed.end())
        for (const GrantEntry& e : a->second)
            if (matches(e, caller)) kept.push_back(&e);
    if (kept.empty()) return std::unexpected(refusal(command));
    return kept;
}

// Expects the entries of an earlier consult on the same table, since their scope numbers mean
// something only there. With no scope found, nothing can allow the URL and it is refused.
std::expected<void, std::string> opener_admits(const CommandTable& table,
                                               const std::vector<const GrantEntry*>& entries,
                                               std::string_view url,
                                               std::optional<std::string_view> with) {
    auto refused = [&] {
        return std::unexpected("Die Adresse „" + std::string(url) +
                               "“ darf nicht geöffnet werden.");
    };
    // Any named application is refused before the URL is looked at, even an empty name, because
    // only the presence of the value is tested.
    if (with) return refused();
    std::vector<const AccessScope*> scopes;
    for (const GrantEntry* e : entries)
        if (e->scope)
            if (auto s = table.scopes.find(*e->scope); s != table.scopes.end())
                scopes.push_back(&s->second);
    if (auto g = table.global_scopes.find("opener"); g != table.global_scopes.end())
        scopes.push_back(&g->second);

    // An entry counts only if it has a text under "url"; entries of another shape are passed over,
    // whether they stand in an allow or a deny list.
    auto hit = [&](const std::vector<nlohmann::json>& list) {
        return std::any_of(list.begin(), list.end(), [&](const nlohmann::json& entry) {
            auto it = entry.find("url");
            return it != entry.end() && it->is_string() &&
                   glob_match(it->get_ref<const std::string&>(), url);
        });
    };
    // An allow hit does not end the loop, because a later scope may still deny: an allow in the
    // first scope and a deny in the second give a refusal.
    bool allowed = false;
    for (const AccessScope* s : scopes) {
        if (hit(s->deny)) return refused();
        allowed = allowed || hit(s->allow);
    }
    if (!allowed) return refused();
    return {};
}

}  // namespace quendra::lib
