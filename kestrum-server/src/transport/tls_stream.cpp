#include "transport/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace kestrum::tls {

namespace {

// Read space taken while bytes arrive: one full record with its header.
constexpr std::size_t kInputSpace = 16 * 1024 + 512;
// Room for the header, tag and padding of one record.
constexpr std::size_t kRecordOverhead = 64;
// Plaintext encrypted for one send: many records per `send`.
constexpr std::size_t kWriteBatch = 512 * 1024;
// A large write is encrypted and handed to the socket in slices of this much plaintext; while
// the socket is full, up to kWriteAhead bytes of ciphertext are made ready for it.
constexpr std::size_t kWriteSlice = 256 * 1024;
constexpr std::size_t kWriteAhead = 512 * 1024;

}  // namespace

// The BIO between OpenSSL and the stream's buffers.
struct BioAccess {
    static TlsStream& of(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

    static int write(BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        if (len <= 0) return 0;
        of(b).out_.append(data, static_cast<std::size_t>(len));
        return len;
    }

    static int read(BIO* b, char* data, int len) {
        BIO_clear_retry_flags(b);
        if (len <= 0) return 0;
        auto& s = of(b);
        if (s.in_.held() == 0) {
            if (s.eof_) return 0;
            BIO_set_retry_read(b);
            return -1;
        }
        const std::size_t n = std::min(s.in_.held(), static_cast<std::size_t>(len));
        std::memcpy(data, s.in_.data.get() + s.in_.pos, n);
        s.in_.pos += n;
        return static_cast<int>(n);
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_EOF:
                return of(b).eof_ && of(b).in_.held() == 0 ? 1 : 0;
            case BIO_CTRL_PENDING:
                return static_cast<long>(of(b).in_.held());
            case BIO_CTRL_WPENDING:
                return static_cast<long>(of(b).out_.held());
            default:
                return 0;
        }
    }

    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }
    static int destroy(BIO*) { return 1; }

    static void release_record_buffers(TlsStream& s) {
        if (s.in_.held() == 0 && !SSL_has_pending(s.ssl_)) SSL_free_buffers(s.ssl_);
    }

    // The method table is built once per process and never changes.
    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrum tls stream");
            if (!made) return made;
            BIO_meth_set_write(made, &BioAccess::write);
            BIO_meth_set_read(made, &BioAccess::read);
            BIO_meth_set_ctrl(made, &BioAccess::ctrl);
            BIO_meth_set_create(made, &BioAccess::create);
            BIO_meth_set_destroy(made, &BioAccess::destroy);
            return made;
        }();
        return m;
    }
};

void TlsStream::Bytes::reserve(std::size_t n) {
    if (cap - size >= n) return;
    const std::size_t kept = held();
    if (pos > 0 && cap - kept >= n) {
        std::memmove(data.get(), data.get() + pos, kept);
    } else {
        const std::size_t want = std::max(kept + n, cap * 2);
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[want]);
        if (kept > 0) std::memcpy(bigger.get(), data.get() + pos, kept);
        data = std::move(bigger);
        cap = want;
    }
    pos = 0;
    size = kept;
}

void TlsStream::Bytes::append(const void* p, std::size_t n) {
    if (held() == 0) pos = size = 0;
    reserve(std::max(n, cap == 0 ? kInputSpace : n));
    std::memcpy(data.get() + size, p, n);
    size += n;
}

void TlsStream::Bytes::release() {
    data.reset();
    pos = size = cap = 0;
}

bool TlsStream::has_buffered_input() const {
    return in_.held() > 0 || eof_ || SSL_has_pending(ssl_) == 1;
}

std::size_t TlsStream::write_batch() {
    return kWriteBatch;
}

std::size_t TlsStream::write_slice() {
    return kWriteSlice;
}

std::size_t TlsStream::write_ahead() {
    return kWriteAhead;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : next_(std::move(socket)) {
    error_code ignored;
    // The stream reads what is there without waiting; waits go through the tcp_stream.
    next_.socket().non_blocking(true, ignored);
    ssl_ = SSL_new(context.native_handle());
    if (!ssl_) throw std::bad_alloc();
    BIO* bio = BIO_new(BioAccess::method());
    if (!bio) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A write never has to wait for a read.
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

bool TlsStream::receive_now(error_code& ec) {
    ec = {};
    if (in_.held() == 0) in_.pos = in_.size = 0;
    in_.reserve(in_.cap == 0 ? kInputSpace : std::max<std::size_t>(in_.cap - in_.size, 1));
    const std::size_t space = in_.cap - in_.size;
    const std::size_t n =
        next_.socket().read_some(asio::buffer(in_.data.get() + in_.size, space), ec);
    in_.size += n;
    // Less than the space offered: the socket is empty now.
    drained_ = n < space;
    if (n > 0) {
        ec = {};
        return true;
    }
    if (!ec) ec = asio::error::would_block;
    return false;
}

bool TlsStream::send_now(error_code& ec) {
    ec = {};
    const std::size_t n =
        next_.socket().write_some(asio::buffer(out_.data.get() + out_.pos, out_.held()), ec);
    out_.pos += n;
    if (out_.held() == 0) out_.pos = out_.size = 0;
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return !ec;
}

error_code TlsStream::failure(int ret) {
    const int kind = SSL_get_error(ssl_, ret);
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (kind == SSL_ERROR_SSL && e != 0) {
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return asio::ssl::error::stream_truncated;
        }
        return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
    if (eof_) return asio::ssl::error::stream_truncated;
    return error_code(kind, asio::error::get_ssl_category());
}

// Gives OpenSSL's record buffers back once a whole record has been taken and nothing else is
// buffered (RELEASE_BUFFERS alone keeps the read buffer of the last record read). Only called
// between records: freeing them with a record header read but its body missing is unsafe.
static void release_record_buffers(TlsStream& s) {
    BioAccess::release_record_buffers(s);
}

TlsStream::Step TlsStream::Handshake::perform(TlsStream& s) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl_);
    if (r == 1) {
        // OpenSSL writes the session tickets at the next call; they go out with the end of
        // the handshake, as the peer may hold its next bytes until these are acknowledged.
        if (SSL_in_init(s.ssl_)) {
            ERR_clear_error();
            const int again = SSL_do_handshake(s.ssl_);
            if (again != 1 && SSL_get_error(s.ssl_, again) != SSL_ERROR_WANT_READ) {
                return {Want::Done, s.failure(again), 0};
            }
        }
        release_record_buffers(s);
        return {};
    }
    if (SSL_get_error(s.ssl_, r) == SSL_ERROR_WANT_READ) return {Want::Input, {}, 0};
    return {Want::Done, s.failure(r), 0};
}

TlsStream::Step TlsStream::Shutdown::perform(TlsStream& s) {
    ERR_clear_error();
    int r = SSL_shutdown(s.ssl_);
    // 0: our close_notify is out; the second call waits for the peer's.
    if (r == 0) r = SSL_shutdown(s.ssl_);
    if (r == 1) return {};
    if (SSL_get_error(s.ssl_, r) == SSL_ERROR_WANT_READ) return {Want::Input, {}, 0};
    return {Want::Done, s.failure(r), 0};
}

TlsStream::Step TlsStream::Read::perform(TlsStream& s) {
    if (size == 0) return {};
    // With no ciphertext in hand, OpenSSL would take its record buffer (17 KiB) just to find
    // that nothing is there, and keep it while the connection waits.
    if (s.in_.held() == 0 && !s.eof_ && !SSL_has_pending(s.ssl_)) return {Want::Input, {}, 0};
    ERR_clear_error();
    const int r = SSL_read(s.ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (r > 0) {
        release_record_buffers(s);
        return {Want::Done, {}, static_cast<std::size_t>(r)};
    }
    if (SSL_get_error(s.ssl_, r) == SSL_ERROR_WANT_READ) return {Want::Input, {}, 0};
    return {Want::Done, s.failure(r), 0};
}

void TlsStream::expect_output(std::size_t plain) {
    out_.reserve(plain + (plain / kRecordPlain + 1) * kRecordOverhead);
}

bool TlsStream::encrypt(const void* data, std::size_t n, error_code& ec) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ERR_clear_error();
        const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX / 2));
        const int r = SSL_write(ssl_, p, want);
        if (r <= 0) {
            ec = failure(r);
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void teardown(beast::role_type, TlsStream& stream, error_code& ec) {
    // Only the asynchronous close is used; a synchronous one just ends the transport.
    stream.next_layer().socket().close(ec);
}

}  // namespace kestrum::tls
