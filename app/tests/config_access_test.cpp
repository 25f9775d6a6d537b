// The command-access tables: the manifests' totals, the resolved grants, and which caller may
// run which command.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/context.hpp"

using namespace quendra::lib;

namespace {

// The loop checks the shape of each manifest while it adds up rules and group members. The totals
// after it pin the counts, so adding or removing one command changes a number here. An allow rule
// finds its twin by name. As 203 different allow rules have 203 different twins, the equal deny
// total means that no deny rule is left without an allow rule.
TEST(Manifests, FamiliesRulesAndGroupsAddUp) {
    const ManifestTable t = build_manifests();
    EXPECT_EQ(t.size(), 16u);
    // The key carries the core prefix just where the family has it: the window family is
    // "core:window", while quendra stands without it.
    EXPECT_FALSE(t.contains("window"));
    EXPECT_FALSE(t.contains("core:quendra"));

    std::size_t allow = 0, deny = 0, scoped = 0, members = 0;
    for (const auto& [key, m] : t) {
        // Fatal, because the lines below read through default_group.
        ASSERT_TRUE(m.default_group) << key;
        EXPECT_EQ(m.default_group->identifier, "default");
        EXPECT_EQ(m.default_group->description, "");
        EXPECT_TRUE(m.groups.empty()) << key;
        EXPECT_FALSE(m.scope_form) << key;
        members += m.default_group->members.size();
        // A set drops repeats, so equal sizes mean that the group lists no member twice.
        const std::set<std::string> distinct(m.default_group->members.begin(),
                                             m.default_group->members.end());
        EXPECT_EQ(distinct.size(), m.default_group->members.size()) << key;
        for (const std::string& member : m.default_group->members) {
            EXPECT_FALSE(member.starts_with("deny-")) << key << " " << member;
            // The members of core refer to the groups of other families, not to rules of its own.
            // The last colon splits them: "core:path:default" gives the table key "core:path" and
            // the item "default", where the first colon would give just "core".
            if (key == "core") {
                auto colon = member.rfind(':');
                ASSERT_TRUE(t.contains(member.substr(0, colon))) << member;
                EXPECT_EQ(member.substr(colon + 1), "default");
            } else {
                EXPECT_TRUE(m.rules.contains(member)) << key << " " << member;
            }
        }
        for (const auto& [id, r] : m.rules) {
            EXPECT_EQ(id, r.identifier);
            EXPECT_FALSE(r.deny_scope) << id;
            // The scoped rule has to leave the loop body here. Its name starts with "allow-" too,
            // but it lists no command and has no deny twin, so the checks below would fail on it.
            if (r.allow_scope) {
                ++scoped;
                continue;
            }
            // An operation's two rules name the same single command, each on its own side.
            if (id.starts_with("allow-")) {
                ++allow;
                ASSERT_EQ(r.allow.size(), 1u) << key << " " << id;
                EXPECT_TRUE(r.deny.empty());
                // Cuts off the six characters of "allow-", so "allow-show" leads to "deny-show". A
                // missing twin makes at() throw, which gtest reports as a failure.
                const AccessRule& twin = m.rules.at("deny-" + id.substr(6));
                EXPECT_EQ(twin.deny, r.allow) << key << " " << id;
                EXPECT_TRUE(twin.allow.empty());
            } else {
                ++deny;
                EXPECT_TRUE(id.starts_with("deny-")) << id;
                EXPECT_EQ(r.deny.size(), 1u);
            }
        }
    }
    EXPECT_EQ(allow, 203u);
    EXPECT_EQ(deny, 203u);
    EXPECT_EQ(scoped, 1u);
    EXPECT_EQ(allow + deny + scoped, 407u);
    EXPECT_EQ(members, 132u);

    const AccessManifest& window = t.at("core:window");
    // 158 rules are 79 operations with one allow and one deny rule each.
    EXPECT_EQ(window.rules.size(), 158u);
    EXPECT_EQ(window.default_group->members.size(), 28u);
    // An empty default group is valid; a missing one is not, and the loop above stops on it.
    EXPECT_TRUE(t.at("global-shortcut").default_group->members.empty());
    EXPECT_TRUE(t.at("core").rules.empty());
    EXPECT_EQ(t.at("core").default_group->members,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(Manifests, TheExceptionsOfThePattern) {
    const ManifestTable t = build_manifests();
    const auto& dialog = t.at("dialog").rules;
    // Three operations share one command: "allow-ask" and "allow-confirm" list "message" just as
    // "allow-message" does. This fits the three entries that the Grants tests expect for
    // plugin:dialog|message, and the refusal of plugin:dialog|ask.
    for (std::string_view op : {"ask", "confirm", "message"}) {
        EXPECT_EQ(dialog.at("allow-" + std::string(op)).allow, std::vector<std::string>{"message"});
        EXPECT_EQ(dialog.at("deny-" + std::string(op)).deny, std::vector<std::string>{"message"});
    }
    // This rule carries a scope and no command, so there is nothing that a deny twin could name.
    const AccessRule& urls = t.at("opener").rules.at("allow-default-urls");
    EXPECT_TRUE(urls.allow.empty());
    EXPECT_TRUE(urls.deny.empty());
    ASSERT_TRUE(urls.allow_scope);
    // The dump compares the order of the patterns as well as their content.
    EXPECT_EQ(nlohmann::json(*urls.allow_scope).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_FALSE(t.at("opener").rules.contains("deny-default-urls"));

    // No single rule turns these names into commands. "allow-remove-listener" stands for
    // remove_listener with an underscore, while "allow-registerListener" keeps its camel case. The
    // core:app family has a register_listener of its own, so the two spellings must stay apart.
    const auto& quendra = t.at("quendra").rules;
    EXPECT_EQ(quendra.at("allow-registerListener").allow,
              std::vector<std::string>{"registerListener"});
    EXPECT_EQ(quendra.at("allow-remove-listener").allow,
              std::vector<std::string>{"remove_listener"});
    EXPECT_EQ(t.at("core:app").rules.at("allow-register-listener").allow,
              std::vector<std::string>{"register_listener"});
    EXPECT_EQ(t.at("opener").default_group->members,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                        "allow-default-urls"}));
}

// Builds a new context for each test and hands out its resolved grants. The context sits in an
// optional because it exists only once generate_context has succeeded. If that fails, the fatal
// assertion in SetUp keeps the test body from running, so the bodies may dereference ctx without a
// check. Unlike the asset tests, these do not skip when no web client is embedded.
class Grants : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = generate_context(AssetTable());
        ASSERT_TRUE(c) << c.error();
        ctx.emplace(std::move(*c));
    }
    // The reference points into ctx, so it is good for as long as the fixture lives.
    const CommandTable& table() const { return ctx->access.commands; }
    std::optional<BuiltinContext> ctx;
};

// Pins the resolved table from several sides. The fourteen family counts add up to the 127 keys.
// The 131 and 4 entries make 135, eight more than there are keys, because a command granted by
// several rules or to both windows keeps its separate entries. The counts further down place six
// of the eight: two on plugin:dialog|message and one on each of the four commands with two
// entries.
TEST_F(Grants, TheResolvedTableAddsUp) {
    const CommandTable& t = table();
    EXPECT_EQ(t.allowed.size(), 127u);
    // With no denied commands, a plugin command that is refused in the tests below fails for want
    // of a matching entry, not because of a deny rule.
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.global_scopes.empty());
    EXPECT_FALSE(t.own_commands);

    std::size_t main = 0, ink = 0;
    std::map<std::string, std::size_t> per_family;
    for (const auto& [key, entries] : t.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // Manifest keys have the "core:" prefix and command keys drop it: what "core:window"
        // grants is found under "plugin:window|".
        ASSERT_FALSE(key.starts_with("plugin:core:")) << key;
        // Takes the text between "plugin:", which is 7 characters long, and the bar. In
        // "plugin:event|listen" the bar is at 12, so 5 characters from position 7 give "event".
        ++per_family[key.substr(7, key.find('|') - 7)];
        for (const GrantEntry& e : entries) {
            EXPECT_FALSE(e.remote);
            EXPECT_TRUE(e.webviews.empty());
            // Fatal, since the next line reads windows[0]. That line counts any label other than
            // "main" as ink.
            ASSERT_EQ(e.windows.size(), 1u);
            (e.windows[0] == "main" ? main : ink) += 1;
            // Checks both directions: an open_url entry must have a scope, and an entry of another
            // command must not.
            EXPECT_EQ(e.scope.has_value(), key == "plugin:opener|open_url") << key;
        }
    }
    EXPECT_EQ(main, 131u);
    EXPECT_EQ(ink, 4u);
    EXPECT_EQ(per_family, (std::map<std::string, std::size_t>{{"app", 8},
                                                              {"autostart", 3},
                                                              {"dialog", 3},
                                                              {"event", 4},
                                                              {"global-shortcut", 3},
                                                              {"image", 5},
                                                              {"menu", 22},
                                                              {"notification", 17},
                                                              {"opener", 1},
                                                              {"path", 8},
                                                              {"resources", 1},
                                                              {"tray", 12},
                                                              {"webview", 4},
                                                              {"window", 36}}));

    // Entries are never merged.
    struct Count {
        std::string_view key;
        std::size_t entries;
    } counts[] = {
        {"plugin:dialog|message", 3},      {"plugin:event|listen", 2},
        {"plugin:event|emit_to", 2},       {"plugin:window|internal_toggle_maximize", 2},
        {"plugin:window|is_maximized", 2}, {"plugin:window|show", 1},
        {"plugin:opener|open_url", 1},
    };
    for (const Count& c : counts)
        EXPECT_EQ(t.allowed.find(c.key)->second.size(), c.entries) << c.key;
    // The order is fixed as well: the entry of the main window comes first, that of the ink window
    // second.
    EXPECT_EQ(t.allowed.find("plugin:event|listen")->second[1].windows[0], "ink");

    // The one scope is stored under the number 1, not 0.
    ASSERT_EQ(t.scopes.size(), 1u);
    const AccessScope& s = t.scopes.at(1);
    // Narrower than the scope of "allow-default-urls": the tel: pattern is absent, which is why
    // the opener test refuses a tel: address.
    EXPECT_EQ(nlohmann::json(s.allow).dump(),
              R"([{"url":"https://*"},{"url":"http://*"},{"url":"mailto:*"}])");
    EXPECT_TRUE(s.deny.empty());
}

// Asks consult about one caller and one command per row. The result holds just the entries for the
// caller's window: plugin:event|emit_to has two in the table, and main gets one of them and ink
// the other. The key must match as spelled, so the manifest form plugin:core:window|show and a
// bare plugin:window without a command are refused.
TEST_F(Grants, WhoMayCallWhat) {
    struct Case {
        std::string_view window;
        bool own;  // the top frame of the shell's own content
        std::string_view command;
        bool allowed;
        // Compared for allowed rows alone. The default of 0 is the expected number for commands
        // such as net_http, which the main window may run without a grant entry.
        std::size_t entries = 0;
    } cases[] = {
        // The main window's own page.
        {"main", true, "plugin:window|show", true, 1},
        {"main", true, "plugin:window|set_focus", true, 1},
        {"main", true, "plugin:window|is_maximized", true, 2},
        {"main", true, "plugin:dialog|message", true, 3},
        {"main", true, "plugin:dialog|save", true, 1},
        {"main", true, "plugin:dialog|open", true, 1},
        {"main", true, "plugin:event|emit_to", true, 1},
        {"main", true, "plugin:global-shortcut|register", true, 1},
        {"main", true, "plugin:notification|notify", true, 1},
        {"main", true, "plugin:autostart|enable", true, 1},
        {"main", true, "plugin:opener|open_url", true, 1},
        {"main", true, "net_http", true},
        {"main", true, "host_start", true},
        {"main", true, "plugin:dialog|ask", false},
        {"main", true, "plugin:window|create", false},
        {"main", true, "plugin:window|set_size", false},
        {"main", true, "plugin:webview|print", false},
        {"main", true, "plugin:app|exit", false},
        {"main", true, "plugin:global-shortcut|register_all", false},
        {"main", true, "plugin:global-shortcut|unregister_all", false},
        {"main", true, "plugin:opener|reveal_item_in_dir", false},
        {"main", true, "plugin:opener|open_path", false},
        {"main", true, "plugin:quendra|keep_alive", false},
        {"main", true, "plugin:quendra|registerListener", false},
        {"main", true, "plugin:core:window|show", false},
        {"main", true, "plugin:window", false},
        // The annotation window: the event family only.
        {"ink", true, "plugin:event|listen", true, 1},
        {"ink", true, "plugin:event|unlisten", true, 1},
        {"ink", true, "plugin:event|emit", true, 1},
        {"ink", true, "plugin:event|emit_to", true, 1},
        {"ink", true, "plugin:window|minimize", false},
        {"ink", true, "plugin:dialog|message", false},
        {"ink", true, "net_http", false},
        {"ink", true, "ink_overlay", false},
        // Labels are whole and case-sensitive.
        {"Main", true, "plugin:window|show", false},
        {"main2", true, "plugin:window|show", false},
        {"ink ", true, "plugin:event|listen", false},
        {"", true, "plugin:event|listen", false},
        {"Main", true, "net_http", false},
        // A remote page, or any frame, is granted nothing.
        {"main", false, "plugin:window|show", false},
        {"main", false, "plugin:event|listen", false},
        {"main", false, "net_http", false},
        {"main", false, "host_start", false},
        {"ink", false, "plugin:event|listen", false},
    };
    for (const Case& c : cases) {
        // The label fills both name fields. Own content has an empty address, and the other rows
        // come from a remote one.
        Caller caller{c.window, c.window, c.own, c.own ? "" : "https://example.org/"};
        Admission a = ctx->consult(caller, c.command);
        ASSERT_EQ(a.has_value(), c.allowed) << c.window << " " << c.own << " " << c.command;
        if (a) {
            EXPECT_EQ(a->size(), c.entries) << c.command;
        } else {
            // The message must name the command inside German quotation marks; the rest of its
            // wording is free to change.
            EXPECT_NE(a.error().find("„" + std::string(c.command) + "“"), std::string::npos)
                << a.error();
        }
    }
}

TEST_F(Grants, TheOpenerOpensOnlyWebAndMailAddresses) {
    Admission a = ctx->consult({"main", "main", true, ""}, "plugin:opener|open_url");
    ASSERT_TRUE(a);
    struct Case {
        std::string_view url;
        std::optional<std::string_view> with;
        bool opens;
    } cases[] = {
        {"https://example.org/a/b?c", {}, true},
        {"http://localhost:7878/", {}, true},
        {"mailto:someone@example.org", {}, true},
        {"https://", {}, true},
        {"tel:+4930123456", {}, false},
        {"file:///etc/passwd", {}, false},
        {"javascript:alert(1)", {}, false},
        {"HTTPS://example.org/", {}, false},
        {" https://example.org/", {}, false},
        {"quendra://chat.example.org", {}, false},
        {"https://example.org/", "firefox", false},
    };
    for (const Case& c : cases) {
        auto r = ctx->opener_admits(*a, c.url, c.with);
        EXPECT_EQ(r.has_value(), c.opens) << c.url;
        if (!r) {
            EXPECT_NE(r.error().find(std::string(c.url)), std::string::npos) << r.error();
        }
    }
    // Without the entry that names the scope nothing opens.
    EXPECT_FALSE(ctx->opener_admits({}, "https://example.org/"));
}

// The pattern has to cover the whole text: "a*b" fails on "abc" because the c is left over. In
// "abab" the first b is not the end, so a matcher that stops there fails; the star has to grow to
// "ba" and leave the last b to the pattern.
TEST(Glob, WholeLabelCaseSensitiveStarIsAnyRun) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main1", false},
        {"main", "mai", false},
        {"*", "", true},
        {"*", "anything/at all", true},
        {"https://*", "https://a/b", true},
        {"https://*", "http://a", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a*b", "ab", true},
        {"a*b", "abc", false},
        {"a*b", "abab", true},
        {"", "", true},
        {"", "x", false},
        {"**", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace

namespace {

// An unknown family or item must give an error, not a table that lacks the grant. `named` is what
// the message has to contain: the family where that is missing, as with "core:nothing", and the
// item where the family exists, as with "allow-fly" in core:window.
TEST(GrantResolution, AReferenceToNothingFailsTheBuild) {
    const ManifestTable manifests = build_manifests();
    struct Case {
        std::string_view family, item, named;
    } cases[] = {
        {"core:nothing", "default", "core:nothing"},
        {"window", "allow-show", "window"},  // the bare name is no manifest key
        {"core:window", "allow-fly", "allow-fly"},
        {"dialog", "everything", "everything"},
    };
    for (const Case& c : cases) {
        WindowGrant g{
            {"main"}, {}, std::nullopt, {{std::string(c.family), std::string(c.item), {}}}};
        auto t = resolve_grants(manifests, {g});
        // Fatal, because the next line reads the error, which is there only when no table came
        // back.
        ASSERT_FALSE(t) << c.family << " " << c.item;
        EXPECT_NE(t.error().find(c.named), std::string::npos) << t.error();
    }
}

}  // namespace
