/*
 * Gives tests temporary folders, whole-file reads and writes, repeatable random data and shell
 * commands. Database queries are quoted into a command line and run in a separate sqlite3 process.
 */
#include "test_util.hpp"

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kestrum::testing {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // The standard fixes this generator's sequence; each byte is the low 8 bits of one output.
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrum-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the path is taken only
    // afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go into a code because a destructor must not throw.
    std::error_code ec;
    // Restore permissions a test may have taken away so the folder can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Happens before the increment, which is what opens a subfolder.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::filesystem::path& p) {
    // A file that cannot be opened reads as empty text.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    // The exit status is not reported; callers judge by the output.
    return out;
}

namespace {
// One single-quoted shell word holding `text` unchanged.
std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
}  // namespace

std::string sqlite_shell(const std::filesystem::path& file, const std::string& sql) {
    return run_command("sqlite3 -batch " + shell_word(file.string()) + " " + shell_word(sql) +
                       " 2>&1");
}

}  // namespace kestrum::testing
