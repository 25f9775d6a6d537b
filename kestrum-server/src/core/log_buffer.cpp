/*
 * Keeps recent log events in a bounded in-memory queue and supplies the executors that give those
 * events their instance tag. Work run through a tagged executor sets the thread's tag, log::emit
 * copies it into the event, and the capture sink stores the event under it for collect_entries to
 * select by. Tags and context records are interned for the life of the process, so executors can
 * hold bare pointers and compare them by address. The strand functions at the end look for the
 * concrete executor types that tagged produces.
 */
#include "core/log_buffer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <set>

namespace kestrum::logbuf {
namespace {

// Least severe first, the reverse of log::Level, so the index is the rank and a larger number is
// more severe.
constexpr std::array<std::string_view, 5> kRankNames{"trace", "debug", "info", "warn", "error"};

class CaptureSink : public log::Sink {
  public:
    explicit CaptureSink(std::shared_ptr<LogBuffer> buffer) : buffer_(std::move(buffer)) {}
    void write(const log::Event& e) override { capture_event(*buffer_, e); }

  private:
    std::shared_ptr<LogBuffer> buffer_;
};

// `lower` must already be lower case; only `text` is folded.
bool same_letters(std::string_view text, std::string_view lower) {
    return std::ranges::equal(text, lower, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
    });
}

}  // namespace

std::string server_tag(const std::filesystem::path& data_dir) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(data_dir, ec);
    // If the path can't be made absolute, the folder is used as given. Normalizing works on the
    // text alone: "/srv/a/../b" becomes "/srv/b", but symbolic links aren't resolved, so two links
    // to one folder give two tags.
    return (ec ? data_dir : absolute).lexically_normal().string();
}

std::optional<int> level_rank(std::string_view text) {
    for (std::size_t i = 0; i < kRankNames.size(); ++i) {
        if (same_letters(text, kRankNames[i])) return static_cast<int>(i);
    }
    // "1" is the most severe level, "5" the least.
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '5') return '5' - text[0];
    return std::nullopt;
}

void LogBuffer::append(std::string tag, LogEntry entry) {
    std::lock_guard lock(mu_);
    // Making room before the push keeps the size from ever passing kCapacity. A busy instance can
    // therefore push out a quiet one's entries.
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back({std::move(tag), std::move(entry)});
}

std::vector<LogEntry> LogBuffer::collect_entries(std::string_view tag, std::optional<int> min_rank,
                                                 std::size_t limit) const {
    std::vector<LogEntry> out;
    if (limit == 0) return out;
    std::lock_guard lock(mu_);
    // Newest first until the limit is reached, then turned around.
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it) {
        // Skipped entries don't count toward the limit, so a rare tag may cost a walk through the
        // whole buffer. With min_rank 3, WARN (3) stays and INFO (2) is passed over.
        if (it->tag != tag) continue;
        if (min_rank) {
            auto rank = level_rank(it->entry.level);
            if (rank && *rank < *min_rank) continue;
        }
        out.push_back(it->entry);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::size_t LogBuffer::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::shared_ptr<LogBuffer> init_buffer() {
    static const std::shared_ptr<LogBuffer> buffer = std::make_shared<LogBuffer>();
    return buffer;
}

void append(std::string tag, LogEntry entry) {
    init_buffer()->append(std::move(tag), std::move(entry));
}

std::string render_fields(const log::Event& e) {
    return log::render_line(e);
}

void capture_event(LogBuffer& buffer, const log::Event& e) {
    // The text is built before the buffer's lock is taken.
    LogEntry entry{std::string(log::level_name(e.level)), e.target, render_fields(e), e.ts_ms};
    buffer.append(e.instance, std::move(entry));
}

void install_capture() {
    // A local static's initializer runs once even when threads arrive together, so the sink can't
    // be added twice and events aren't stored double.
    static const bool installed = [] {
        log::add_sink(std::make_shared<CaptureSink>(init_buffer()));
        return true;
    }();
    (void)installed;
}

const std::string& intern_tag(std::string tag) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> tags;  // nodes never move
    std::lock_guard lock(mu);
    // Inserting a text that is already present returns the existing node, so equal tags always
    // share one address. Executor equality relies on this, because it compares pointers and not
    // text.
    return *tags.insert(std::move(tag)).first;
}

const TaggedHome* tagged_home(boost::asio::io_context& context, const std::string* tag) {
    static std::mutex mu;
    static std::map<std::pair<boost::asio::io_context*, const std::string*>, TaggedHome> homes;
    std::lock_guard lock(mu);
    // Map nodes never move; a context at a reused address with the same tag shares its record.
    auto [it, added] = homes.try_emplace({&context, tag}, TaggedHome{&context, tag});
    return &it->second;
}

boost::asio::any_io_executor tagged(boost::asio::any_io_executor ex, std::string tag) {
    const std::string* interned = &intern_tag(std::move(tag));
    // The io_context's executor is wrapped as itself, not through a second type-erased layer:
    // every hand-off then costs one indirect call and no allocation.
    using IoEx = boost::asio::io_context::executor_type;
    // The target is null when `ex` holds another type, such as a strand or an already tagged
    // executor; those take the general wrapper at the end.
    if (const IoEx* io = ex.target<IoEx>()) {
        auto& context = boost::asio::query(*io, boost::asio::execution::context);
        boost::asio::any_io_executor out = TaggedIoExecutor<false>(context, interned);
        // Keep what the caller asked of its executor (a never-blocking one stays so).
        if (boost::asio::query(*io, boost::asio::execution::blocking) ==
            boost::asio::execution::blocking.never) {
            // The new executor starts with no property bits, so without this step a never-blocking
            // executor could run work inline inside execute.
            out = boost::asio::require(out, boost::asio::execution::blocking.never);
        }
        return out;
    }
    // When `ex` is already tagged, the new tag wins: its scope is entered inside the old one's,
    // just before the function runs.
    return TaggedExecutor<boost::asio::any_io_executor>(std::move(ex), interned);
}

namespace {
using TaggedIo = TaggedIoExecutor<false>;
using IoEx = boost::asio::io_context::executor_type;
// A strand over a tagged executor is held inline by a type-erased one.
static_assert(sizeof(boost::asio::strand<TaggedIo>) <= 3 * sizeof(void*));
}  // namespace

// Tries the concrete types first, since a strand over any_io_executor adds a second type-erased
// layer. Each call makes a separate strand, so two results don't serialize with each other.
boost::asio::any_io_executor make_strand(const boost::asio::any_io_executor& ex) {
    if (const auto* t = ex.target<TaggedIo>()) return boost::asio::make_strand(*t);
    if (const auto* io = ex.target<IoEx>()) return boost::asio::make_strand(*io);
    return boost::asio::make_strand(ex);
}

// The three types tested mirror the three branches of make_strand; a branch added there needs its
// match here, or the strand itself comes back. Only one layer is removed, and a tagged inner
// executor keeps its tag.
boost::asio::any_io_executor strand_base(const boost::asio::any_io_executor& ex) {
    if (const auto* s = ex.target<boost::asio::strand<TaggedIo>>()) {
        return s->get_inner_executor();
    }
    if (const auto* s = ex.target<boost::asio::strand<IoEx>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
        return s->get_inner_executor();
    }
    return ex;
}

}  // namespace kestrum::logbuf
