/*
 * Serves scripted HTTP answers over both TLS and plain TCP on two loopback listeners, presenting a
 * self-signed certificate generated at construction for the given host names. One io_context
 * thread runs an accept coroutine per listener and a coroutine per connection. Each request is
 * parsed, passed to the handler and recorded under the mutex, then answered, held, hung or stalled
 * as the reply says. Hold and Release share an atomic flag and a list of parked timers that only
 * the io thread touches, so Release hands its cancels to that thread with post.
 */
#include "fakes/platform_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fakes {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The data stays owned by the BIO, so the string is a copy that must be taken before BIO_free.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// A self-signed certificate (its own trust anchor) for the host names, and its key, both PEM.
std::pair<std::string, std::string> MakeCertificate(const std::vector<std::string>& host_names) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("certificate set-up failed");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour ago to seven days ahead, so a small clock difference cannot make it "not
    // yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("platform fake"), -1,
                               -1, 0);
    // Issuer equals subject and the key signs its own certificate, which makes it self-signed.
    X509_set_issuer_name(cert, name);

    std::string san;
    // Builds the subjectAltName list; for example {"a.test", "b.test"} gives
    // "DNS:a.test,DNS:b.test".
    for (const std::string& h : host_names) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // CA:TRUE, marked critical, lets a client that loads this PEM as its trust store accept the
    // certificate as its own anchor.
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext == nullptr) throw std::runtime_error("certificate extension failed");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());

    BIO* cert_bio = BIO_new(BIO_s_mem());
    BIO* key_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cert_bio, cert);
    PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::pair<std::string, std::string> out{BioText(cert_bio), BioText(key_bio)};
    BIO_free(cert_bio);
    BIO_free(key_bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

// Names are stored lower-cased, so a mixed-case argument never matches. When a header repeats, the
// first value wins.
std::string PlatformRequest::Header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return "";
}

bool PlatformRequest::HasHeader(const std::string& lower_name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

struct PlatformServer::Impl {
    // A single-thread hint: every coroutine and the held list live on the one thread started in
    // the constructor. Only requests is read from other threads, hence the mutex.
    net::io_context io{1};
    ssl::context tls_context{ssl::context::tls_server};
    tcp::acceptor tls_acceptor{io};
    tcp::acceptor plain_acceptor{io};
    std::string cert_pem;
    Handler handler;
    mutable std::mutex lock;  // guards requests
    std::vector<PlatformRequest> requests;
    std::thread thread;
    std::atomic<bool> holding{false};
    std::vector<net::steady_timer*> held;  // answers waiting for Release; the io thread's only

    void Listen(tcp::acceptor& acceptor) {
        // Port 0 lets the system choose, and TlsPort and PlainPort read the chosen port back from
        // the acceptor.
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    }

    template <class Stream>
    net::awaitable<void> Serve(Stream& stream, bool tls) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, net::use_awaitable);
            PlatformRequest seen;
            seen.tls = tls;
            std::string host(req[http::field::host]);
            // Cuts at the last colon and lower-cases, so "Shop.Test:443" becomes "shop.test". A
            // Host value without a colon is kept whole.
            seen.host = Lower(host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')));
            seen.target = std::string(req.target());
            for (const auto& field : req)
                seen.headers.emplace_back(Lower(std::string(field.name_string())), std::string(field.value()));
            // The handler runs on the io thread before the hold check, so it sees a held request
            // at once. While it runs, no other connection makes progress.
            PlatformReply reply = handler(seen);
            {
                std::lock_guard guard(lock);
                requests.push_back(seen);
            }
            // The timer lives in this coroutine frame. Release cancels it, the ignored error
            // swallows the abort, and the loop then goes on to answer.
            if (holding) {
                // Checked and registered in one step on the io thread, so Release's cancel finds it.
                net::steady_timer wait(stream.get_executor(), std::chrono::hours(24));
                held.push_back(&wait);
                boost::system::error_code ignored;
                co_await wait.async_wait(net::redirect_error(net::use_awaitable, ignored));
                std::erase(held, &wait);
            }
            // Nothing cancels this timer, so the connection stays open and no answer is ever
            // written.
            if (reply.hang) {
                net::steady_timer never(stream.get_executor(), std::chrono::hours(24));
                co_await never.async_wait(net::use_awaitable);
                co_return;
            }
            // 11 means HTTP/1.1, and the status int is cast as is, so a test can send any code.
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            for (const auto& [name, value] : reply.headers) res.insert(name, value);
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            if (reply.stall_body) {
                // The serializer writes only the status line and headers, including the
                // Content-Length from prepare_payload, so the client waits for a body that never
                // comes.
                http::response_serializer<http::string_body> headers_only(res);
                co_await http::async_write_header(stream, headers_only, net::use_awaitable);
                net::steady_timer never(stream.get_executor(), std::chrono::hours(24));
                co_await never.async_wait(net::use_awaitable);
                co_return;
            }
            co_await http::async_write(stream, res, net::use_awaitable);
            if (!res.keep_alive()) co_return;
        }
    }

    // The socket and TLS stream live in this frame. A failed handshake or a read at end of stream
    // throws and ends the connection here.
    net::awaitable<void> Connection(tcp::socket socket, bool tls) {
        try {
            if (tls) {
                ssl::stream<tcp::socket> stream(std::move(socket), tls_context);
                co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
                co_await Serve(stream, true);
            } else {
                co_await Serve(socket, false);
            }
        } catch (const std::exception&) {
            // The client went away or gave up; nothing to answer.
        }
    }

    net::awaitable<void> Accept(tcp::acceptor& acceptor, bool tls) {
        for (;;) {
            // Each connection runs detached, so the loop is back in accept at once and many
            // connections share the one thread.
            tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
            net::co_spawn(io, Connection(std::move(socket), tls), net::detached);
        }
    }
};

// Both listeners are bound and listening before the thread starts, so the ports are valid as soon
// as the constructor returns.
PlatformServer::PlatformServer(const std::vector<std::string>& host_names, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    auto [cert, key] = MakeCertificate(host_names);
    impl_->cert_pem = cert;
    impl_->handler = std::move(handler);
    impl_->tls_context.use_certificate_chain(net::buffer(cert));
    impl_->tls_context.use_private_key(net::buffer(key), ssl::context::pem);
    impl_->Listen(impl_->tls_acceptor);
    impl_->Listen(impl_->plain_acceptor);
    net::co_spawn(impl_->io, impl_->Accept(impl_->tls_acceptor, true), net::detached);
    net::co_spawn(impl_->io, impl_->Accept(impl_->plain_acceptor, false), net::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

PlatformServer::~PlatformServer() {
    // stop makes run return with coroutines still suspended, and join waits for the thread before
    // the Impl members are destroyed.
    impl_->io.stop();
    impl_->thread.join();
}

uint16_t PlatformServer::TlsPort() const {
    return impl_->tls_acceptor.local_endpoint().port();
}

uint16_t PlatformServer::PlainPort() const {
    return impl_->plain_acceptor.local_endpoint().port();
}

const std::string& PlatformServer::CertificatePem() const {
    return impl_->cert_pem;
}

std::vector<std::string> PlatformServer::ConnectTo() const {
    return {":443:127.0.0.1:" + std::to_string(TlsPort()), ":80:127.0.0.1:" + std::to_string(PlainPort())};
}

std::vector<PlatformRequest> PlatformServer::Requests() const {
    std::lock_guard guard(impl_->lock);
    // Returns a copy taken under the lock, so the caller can read it while the io thread keeps
    // appending.
    return impl_->requests;
}

void PlatformServer::Hold() {
    // Affects each request whose handler returns after this store. Answers already past the check
    // still go out.
    impl_->holding = true;
}

void PlatformServer::Release() {
    // The flag is cleared first so new requests pass straight through. The cancels are posted
    // because held is only touched on the io thread.
    impl_->holding = false;
    net::post(impl_->io, [impl = impl_.get()] {
        for (net::steady_timer* t : impl->held) t->cancel();
    });
}

}  // namespace fakes
