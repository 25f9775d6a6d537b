// Helpers shared by the server tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrum::testing {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A number as text, for SQL and frames the tests build by hand.
inline std::string s(std::int64_t v) {
    return std::to_string(v);
}

// n pseudo-random bytes, the same for the same seed, so data read from a wrong offset shows.
std::string random_bytes(std::size_t n, unsigned seed);

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// Runs a shell command, returns what it printed on standard output.
std::string run_command(const std::string& cmd);

// The sqlite3 shell's output (list mode, '|' separated, standard error included) for the SQL
// text on the database file; the text is passed as one shell word whatever quotes it holds.
std::string sqlite_shell(const std::filesystem::path& file, const std::string& sql);

}  // namespace kestrum::testing
