// Which window may call which command. The window layer's built-in command families and its
// plugins each describe their commands as allow and deny rules gathered into groups (the
// manifest table); the two window grants name rules and groups of it, and resolving them
// gives the command table that every call is checked against. All of it is fixed data.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendra::lib {

// ---- Manifests: the rules and groups of one command family ----

struct AccessRule {
    std::string identifier;
    std::vector<std::string> allow;  // command names within the family
    std::vector<std::string> deny;
    std::optional<std::vector<nlohmann::json>> allow_scope;
    std::optional<std::vector<nlohmann::json>> deny_scope;
};

struct AccessSet {
    std::string identifier;
    std::string description;
    // Rule identifiers of the same family; in the umbrella family "<family key>:<group>".
    std::vector<std::string> members;
};

struct AccessManifest {
    std::optional<AccessSet> default_group;
    std::map<std::string, AccessRule, std::less<>> rules;
    std::map<std::string, AccessSet, std::less<>> groups;
    std::optional<nlohmann::json> scope_form;
};

// Family key ("dialog", "global-shortcut", "core:window", "core", "quendra") -> manifest.
using ManifestTable = std::map<std::string, AccessManifest, std::less<>>;

ManifestTable build_manifests();

// ---- Grants and the resolved command table ----

struct GrantRef {
    std::string family;  // a key of the manifest table
    std::string item;    // a rule identifier, or "default" for the family's default group
    std::vector<nlohmann::json> allow_scope;  // scope entries the reference carries
};

struct WindowGrant {
    std::vector<std::string> windows;  // label glob patterns
    std::vector<std::string> webviews;
    std::optional<std::string> remote;  // a remote URL pattern; none = the shell's own content
    std::vector<GrantRef> refs;
};

// The main window's and the annotation window's grants, in that order.
std::vector<WindowGrant> window_grants();

struct GrantEntry {
    std::optional<std::string> remote;  // a remote URL pattern; none = the shell's own content
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope;  // a key of CommandTable::scopes
};

struct AccessScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

// The marker of family commands in a command key: "plugin:<family>|<command>".
inline constexpr std::string_view kFamilyMarker = "plugin:";

struct CommandTable {
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;  // by command key
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
    std::map<std::uint64_t, AccessScope> scopes;
    std::map<std::string, AccessScope, std::less<>> global_scopes;  // by family key
    bool own_commands = false;  // whether the program's own commands are looked up here
};

// The grants resolved against the manifests; an entry per rule reached, never merged. The
// error names a reference to a family, rule or group that does not exist.
std::expected<CommandTable, std::string> resolve_grants(const ManifestTable& manifests,
                                                        const std::vector<WindowGrant>& grants);

// ---- Consultation ----

// A glob pattern matched against the whole text, case-sensitively; "*" is any run.
bool glob_match(std::string_view pattern, std::string_view text);

// The window that alone may call the program's own commands.
inline constexpr std::string_view kMainWindow = "main";

// Where a call comes from.
struct Caller {
    std::string_view window;   // the calling window's label
    std::string_view webview;  // its web view's label (the window's label here)
    // True only for the top frame of a page of the shell's own content; a remote page and any
    // frame inside a page are not.
    bool own_content = false;
    std::string_view url;  // the page's address, for entries with a remote pattern
};

// The grant entries that let a family command through (empty for the program's own
// commands), or the German refusal text naming the command.
using Admission = std::expected<std::vector<const GrantEntry*>, std::string>;

// The check of one call. A family command (a key beginning with kFamilyMarker) passes when an
// entry for it matches the caller; the program's own commands pass only from the main
// window's own content.
Admission consult(const CommandTable& table, const Caller& caller, std::string_view command);

// The opener's scope for an admitted open_url call: the URL must match an allow entry of the
// scopes the entries name (or the opener's global scope), no deny entry, and no application
// may be named. The error is the German refusal text naming the URL.
std::expected<void, std::string> opener_admits(const CommandTable& table,
                                               const std::vector<const GrantEntry*>& entries,
                                               std::string_view url,
                                               std::optional<std::string_view> with = {});

}  // namespace quendra::lib
