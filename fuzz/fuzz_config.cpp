// The configuration readers: server.toml text and the desktop editor's JSON object. What
// either accepts is checked and written out in the fixed layout, which must read back to the
// same settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/config_json.hpp"

namespace {

using kestrum::config::Config;

void check(bool ok, const char* what, std::string_view input) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_config: %s for input of %zu bytes\n", what, input.size());
    std::abort();
}

// The written text is compared rather than the records: a NaN setting never equals itself.
void written_reads_back(const Config& config, std::string_view input) {
    (void)kestrum::config::validate(config);
    const std::string written = kestrum::config::write_toml(config);
    auto again = kestrum::config::parse(written);
    check(again.has_value(), "written server.toml does not parse", input);
    check(kestrum::config::write_toml(*again) == written, "written server.toml reads back changed",
          input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto config = kestrum::config::parse(text)) {
        written_reads_back(*config, text);
    } else {
        check(!config.error().empty() && config.error().back() == '\n',
              "parse error text without its final line end", text);
    }

    const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) {
        if (auto config = kestrum::config_json::read_config(value)) {
            written_reads_back(*config, text);
        }
    }
    return 0;
}
