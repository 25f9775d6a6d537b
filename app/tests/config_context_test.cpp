// The built-in context: identity, policy, package information and icons.
#include <gtest/gtest.h>

#include "config/context.hpp"

using namespace quendra::lib;

namespace {

// Compares whole values, not samples, so a change to the version, policy or icon list has to be
// made here as well. The version is checked twice: as text in the configuration and as a parsed
// SemVer in the package information.
TEST(BuiltinContext, IdentityPolicyAndPackage) {
    auto ctx = generate_context();
    ASSERT_TRUE(ctx) << ctx.error();
    const BuiltinConfig& c = ctx->config;
    EXPECT_EQ(c.product_name, "Quendra");
    EXPECT_EQ(c.version, "1.0.2");
    EXPECT_EQ(c.identifier, "org.ombrisa.desktop");
    // The policy is compared as one string, so the order and spacing of its directives count too,
    // not just their content.
    EXPECT_EQ(c.security.csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' blob: data:; media-src 'self' blob: mediastream: https: http:; "
              "connect-src 'self' blob: ipc: http://ipc.localhost; font-src 'self'; "
              "object-src 'none'; base-uri 'none'; frame-src https://www.youtube-nocookie.com");
    EXPECT_FALSE(c.security.dev_csp);
    EXPECT_FALSE(c.security.freeze_prototype);
    EXPECT_FALSE(c.security.asset_protocol);
    EXPECT_TRUE(c.security.asset_scope.empty());
    EXPECT_TRUE(c.security.headers.empty());
    EXPECT_TRUE(c.security.capabilities.empty());
    EXPECT_TRUE(c.security.csp_additions);
    EXPECT_FALSE(c.declares_windows);
    EXPECT_FALSE(c.declares_tray);
    EXPECT_FALSE(c.global_script_interface);
    EXPECT_EQ(c.plugins, nlohmann::json::object());
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    // Vector equality also fixes the order of the icons.
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));

    const PackageInfo& p = ctx->package;
    EXPECT_EQ(p.name, "Quendra");
    EXPECT_EQ(p.version, (SemVer{1, 0, 2, "", ""}));
    EXPECT_LT(p.version, (SemVer{1, 0, 3, "", ""}));
    EXPECT_EQ(p.authors, "");
    EXPECT_NE(p.description.find("selbst hostbare Kommunikationssoftware"), std::string::npos);
    EXPECT_EQ(p.description.find('\n'), std::string::npos);
    EXPECT_EQ(p.package_name, "ombrisa");

    EXPECT_EQ(ctx->default_window_icon.width, 32u);
    EXPECT_EQ(ctx->default_window_icon.height, 32u);
    // Four bytes of RGBA for each pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
    // The length comes from the first range only, so default_window_icon() must hold at least as
    // many bytes as the context's icon.
    EXPECT_TRUE(std::equal(ctx->default_window_icon.rgba.begin(),
                           ctx->default_window_icon.rgba.end(), default_window_icon().begin()));
    // Not one flat colour: the corners are transparent, the centre is not.
    EXPECT_EQ(ctx->default_window_icon.rgba[3], 0);
    // Row 16, column 16 is pixel 16 * 32 + 16 = 528; its alpha is byte 528 * 4 + 3 = 2115. The
    // check before it reads byte 3, the alpha of the first pixel.
    EXPECT_EQ(ctx->default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
    EXPECT_FALSE(ctx->app_icon);
    EXPECT_FALSE(ctx->tray_icon);
    EXPECT_TRUE(ctx->plugin_scripts.empty());
    EXPECT_EQ(ctx->channel, CommandChannel::direct);
}

TEST(BuiltinContext, SemanticVersions) {
    // An empty want means the text must be refused. Among those are a leading zero, a hyphen with
    // no pre-release after it, and 18446744073709551616, which is 2^64 and so one more than 64
    // bits can hold.
    struct Case {
        std::string_view text;
        std::optional<SemVer> want;
    } cases[] = {
        {"1.0.2", SemVer{1, 0, 2, "", ""}},
        {"0.10.0-rc.1+build.5", SemVer{0, 10, 0, "rc.1", "build.5"}},
        {"1.0.2+x", SemVer{1, 0, 2, "", "x"}},
        {"1.0", std::nullopt},
        {"1.0.2.3", std::nullopt},
        {"01.0.2", std::nullopt},
        {"1.0.x", std::nullopt},
        {"1.0.2-", std::nullopt},
        {"1..2", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text), c.want) << c.text;
}

}  // namespace
