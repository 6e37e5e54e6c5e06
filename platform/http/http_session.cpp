/*
 * Sends HTTP requests to one host and port through libcurl, keeping finished easy handles in a
 * bounded idle pool so later requests can reuse their connections. The factory allocates a session
 * and init_i validates the host, builds the base URL and, for TLS, loads the CA certificates that
 * ssl_ctx_cb_i later adds to each TLS context. send resets the request and response, builds the
 * header list, takes a handle from the pool, configures and runs it, counts the connections it
 * opened and returns the handle. on_header and on_body write into the caller's CGI_Response and
 * body through an Exchange. lock_ guards the pool and the counter, so send may run on several
 * threads at once.
 */
#include "platform/http/http_session.h"

#include "platform/http/ca_bundle.h"
#include "platform/http/regular_file.h"

#include <ace/Log_Msg.h>
#include <ace/SSL/SSL_Context.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace {

std::once_flag g_curl_once;
bool g_curl_ready = false;

// curl_global_init runs once per process; its result is kept for every later session.
void init_curl_once()
{
  // Before any thread uses libcurl: its global set-up is not safe to race.
  std::call_once(g_curl_once, [] { g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

// Links the libcurl callbacks of one send to its response and body; too_big records that on_body,
// not the network, ended the transfer.
struct Exchange {
  CGI_Response* response;
  std::string* body;
  bool too_big = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user)
{
  auto* ex = static_cast<Exchange*>(user);
  size_t const len = size * n;
  // libcurl passes the status line through this callback too. "HTTP/1.1 200 OK" gives 200, the
  // number after the first space; no space gives 0.
  if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    // A new status line (after a 100 Continue, say): the head starts again.
    ex->response->headers().clear();
    const char* sp = static_cast<const char*>(std::memchr(data, ' ', len));
    ex->response->status(sp != nullptr ? std::atoi(sp + 1) : 0);
    return len;
  }
  size_t line = len;
  // The blank line that ends the head strips to length 0 and is not parsed.
  while (line > 0 && (data[line - 1] == '\n' || data[line - 1] == '\r'))
    --line;
  if (line > 0)
    ex->response->headers().parse_line(data, line);  // a malformed line is skipped
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user)
{
  auto* ex = static_cast<Exchange*>(user);
  size_t const len = size * n;
  // When the body would pass max_body_size, nothing of this chunk is kept; returning less than len
  // makes libcurl fail the transfer.
  if (ex->body->size() + len > HTTP_Session::max_body_size) {
    ex->too_big = true;
    return 0;  // aborts the transfer
  }
  ex->body->append(data, len);
  return len;
}

struct Slist_Free {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

HTTP_Session_var HTTP_Session_Factory::create(const char* host, uint16_t port, bool ssl,
                                              const char* local_addr,
                                              std::size_t max_idle_connections,
                                              ACE_SSL_Context* ctx, bool delete_ctx,
                                              int sock_send_timeout, int sock_recv_timeout,
                                              int sock_connect_timeout, unsigned long flags,
                                              std::string* why)
{
  (void)flags;
  // Returned empty on every failure, with errno or why telling the caller the reason.
  HTTP_Session_var none;
  std::unique_ptr<HTTP_Session> s(new (std::nothrow) HTTP_Session());
  if (!s) {
    errno = ENOMEM;
    if (why != nullptr)
      *why = "out of memory";
    return none;
  }
  std::string reason;
  // On failure the unique_ptr deletes the half-built session; ctx is attached only after success.
  if (!s->init_i(host, port, ssl, local_addr, max_idle_connections, sock_send_timeout,
                 sock_recv_timeout, sock_connect_timeout, reason)) {
    if (why != nullptr)
      *why = reason;
    return none;
  }
  s->ctx_ = ctx;
  s->delete_ctx_ = delete_ctx;
  return HTTP_Session_var(s.release());
}

bool HTTP_Session::init_i(const char* host, uint16_t port, bool ssl, const char* local_addr,
                          std::size_t max_idle, int send_timeout, int recv_timeout,
                          int connect_timeout, std::string& why)
{
  // Blanks, '/', '?', '#', '@', brackets, backslash and line ends would change the meaning of the
  // URL built below, so such a host is refused.
  if (host == nullptr || *host == '\0' || std::strpbrk(host, " /?#@[]\\\t\r\n") != nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to create HTTP session: bad host '%s'.\n", host != nullptr ? host : ""));
    why = std::string("bad host '") + (host != nullptr ? host : "") + "'";
    return false;
  }
  init_curl_once();
  if (!g_curl_ready) {
    ACE_ERROR((LM_ERROR, "Failed to create HTTP session to %s:%d: libcurl cannot start.\n", host, port));
    why = "libcurl cannot start";
    return false;
  }
  host_ = host;
  port_ = port;
  ssl_ = ssl;
  local_addr_ = local_addr != nullptr ? local_addr : "";
  max_idle_ = max_idle;
  // Time-outs below one second become one: 0 or -5 gives 1.
  send_timeout_ = std::max(send_timeout, 1);
  recv_timeout_ = std::max(recv_timeout, 1);
  connect_timeout_ = std::max(connect_timeout, 1);
  bool const v6 = host_.find(':') != std::string::npos;
  base_url_ = std::string(ssl ? "https://" : "http://") + (v6 ? "[" : "") + host_ + (v6 ? "]" : "") +
              ":" + std::to_string(port);
  if (!ssl)
    return true;
  tls_ = tls_settings_from_env();
  if (!tls_.verify_peer)
    ACE_ERROR((LM_WARNING, "TLS peer verification for %s:%d is switched off by FC_TLS_VERIFY.\n",
               host, port));
  else if (default_ca_bundle().loaded)
    bundle_ = &default_ca_bundle();
  if (tls_.ca_file.empty())
    return true;
  // Read by this process itself, never by fopen: a FIFO or a device named here must not hold
  // the session's thread.
  std::string pem;
  std::string reason;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(nullptr, &BIO_free);
  if (read_regular_file(tls_.ca_file, pem, reason)) {
    // BIO_new_mem_buf takes an int length, so a larger file cannot be passed.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
      reason = "it is too large";
    } else {
      bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
      if (!bio) {
        ERR_clear_error();
        reason = "out of memory";
      }
    }
  }
  // bio stays empty when reading failed, the size check failed or the BIO could not be made;
  // reason holds which.
  if (!bio) {
    why = "the CA file '" + tls_.ca_file + "' of FC_TLS_CA_FILE cannot be read: " + reason;
    ACE_ERROR((LM_ERROR, "Failed to read the CA file '%s' of FC_TLS_CA_FILE: %s.\n",
               tls_.ca_file.c_str(), reason.c_str()));
    return false;
  }
  // Every PEM certificate in the file is read in order; other PEM blocks are not collected.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    extra_cas_.push_back(x);
  ERR_clear_error();  // the end of the file reads as an error
  if (extra_cas_.empty()) {
    why = "the CA file '" + tls_.ca_file + "' of FC_TLS_CA_FILE holds no PEM certificate";
    ACE_ERROR((LM_ERROR, "The CA file '%s' of FC_TLS_CA_FILE holds no certificate.\n", tls_.ca_file.c_str()));
    return false;
  }
  return true;
}

HTTP_Session::~HTTP_Session()
{
  // Idle handles are owned by the pool and freed here; handles in use by a running send are not in
  // idle_.
  for (CURL* h : idle_)
    curl_easy_cleanup(h);
  for (X509* x : extra_cas_)
    X509_free(x);
  if (delete_ctx_)
    delete ctx_;
}

std::size_t HTTP_Session::connections_opened() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return opened_;
}

CURL* HTTP_Session::acquire_i()
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!idle_.empty()) {
      // Takes the most recently released handle; the new handle is made outside the lock. A null
      // result reaches send as "out of memory".
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HTTP_Session::release_i(CURL* h, bool reusable)
{
  if (reusable) {
    std::lock_guard<std::mutex> guard(lock_);
    // At most max_idle_ handles are kept; with max_idle_ 0 every handle is freed after use.
    if (idle_.size() < max_idle_) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

namespace {

bool added_or_there(int rc)
{
  if (rc == 1)
    return true;
  // Adding a certificate already in the store reports X509_R_CERT_ALREADY_IN_HASH_TABLE; that
  // counts as success, and the error is cleared so it cannot surface in a later OpenSSL error
  // report.
  if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
    return false;
  ERR_clear_error();
  return true;
}

} // namespace

// libcurl calls this with the TLS context before the handshake; a non-OK return fails the
// transfer.
int HTTP_Session::ssl_ctx_cb_i(CURL*, void* ssl_ctx, void* self)
{
  auto* s = static_cast<HTTP_Session*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (s->bundle_ != nullptr) {
    for (X509* x : s->bundle_->certs)
      if (!added_or_there(X509_STORE_add_cert(store, x)))
        return CURLE_SSL_CACERT_BADFILE;
    for (X509_CRL* c : s->bundle_->crls)
      if (!added_or_there(X509_STORE_add_crl(store, c)))
        return CURLE_SSL_CACERT_BADFILE;
  }
  for (X509* x : s->extra_cas_)
    if (!added_or_there(X509_STORE_add_cert(store, x)))
      return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

bool HTTP_Session::send(HTTP_Request& req, const std::string* body, CGI_Response& response,
                        std::string& reply_body, bool keep_alive)
{
  // Outputs are reset first, so every early return leaves status 0, an empty body and an error
  // text.
  req.status(0);
  req.error(std::string());
  reply_body.clear();
  response.headers().clear();
  response.status(0);
  const char* const method = http_method_string(req.method());
  std::string target;
  if (method == nullptr || !req.target(target)) {
    req.error(method == nullptr ? "unsupported method" : "bad request target");
    return false;
  }
  std::unique_ptr<curl_slist, Slist_Free> list;
  for (const HTTP_Headers::Field& f : req.headers()) {
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it with an empty value.
    std::string const line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    // curl_slist_append returns the list head, usually the pointer list already holds, so release
    // must come before reset or the list would be freed; on failure the old list stays owned and
    // is freed on return.
    curl_slist* const next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      req.error("out of memory");
      return false;
    }
    list.release();
    list.reset(next);
  }
  // "Expect:" stops libcurl from adding its Expect: 100-continue header. The JSON type is added
  // only when a body is sent and the caller set no Content-Type.
  for (const char* extra : {"Expect:", body != nullptr && req.headers().get(HTTP_HEAD_CONTENT_TYPE) == nullptr
                                           ? "Content-Type: application/json;charset=UTF-8" : nullptr}) {
    if (extra == nullptr)
      continue;
    curl_slist* const next = curl_slist_append(list.get(), extra);
    if (next == nullptr) {
      req.error("out of memory");
      return false;
    }
    list.release();
    list.reset(next);
  }

  CURL* const h = acquire_i();
  if (h == nullptr) {
    req.error("out of memory");
    return false;
  }
  // Clears every option from the handle's last use while keeping its open connection.
  curl_easy_reset(h);
  // Zeroed so an empty message can be told apart from one libcurl wrote.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex{&response, &reply_body};
  std::string const url = base_url_ + target;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_);
  // Sending or receiving that makes no progress for the time-out ends the request.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Less than one byte per second for that many seconds ends the transfer: send 5 and receive 30
  // give 30 seconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(send_timeout_, recv_timeout_));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Each handle caches at most one connection, so the idle pool bounds the number of idle
  // connections.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  // Without keep_alive the connection is closed after the transfer.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, keep_alive ? 0L : 1L);
  if (!local_addr_.empty())
    curl_easy_setopt(h, CURLOPT_INTERFACE, local_addr_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (ssl_) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls_.verify_peer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls_.verify_peer ? 2L : 0L);
    // With a bundle, libcurl's own CA file is not loaded; the bundle reaches the store through
    // ssl_ctx_cb_i.
    if (bundle_ != nullptr)
      curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));  // added by the callback
    if (bundle_ != nullptr || !extra_cas_.empty()) {
      // Stops libcurl from reusing a cached CA store, so the callback adds the certificates to a
      // fresh store for each connection.
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_cb_i);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    }
  }
  switch (req.method()) {
  case HTTP_METHOD_GET:
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    break;
  case HTTP_METHOD_HEAD:
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    break;
  case HTTP_METHOD_POST:
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl silently sends a request again when a reused connection dies before the answer;
    // a POST creates something (a snapshot, a resource), so it never rides a reused connection.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    break;
  default:
    // Other methods, PUT included, send the name from http_method_string.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    break;
  }
  if (body != nullptr || req.method() == HTTP_METHOD_POST || req.method() == HTTP_METHOD_PUT) {
    const char* const data = body != nullptr ? body->data() : "";
    // POST and PUT without a body still send an empty one, sized 0. The data is not copied, so
    // body must live until curl_easy_perform returns, which it does here.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  }

  CURLcode const rc = curl_easy_perform(h);
  long opened = 0;
  // Counts only connections this transfer opened; a reused one adds 0.
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
  {
    std::lock_guard<std::mutex> guard(lock_);
    opened_ += static_cast<std::size_t>(opened);
  }
  // The header list and errbuf die when send returns, while the handle may sit in the idle pool,
  // so it must keep no pointer to them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  // Only a handle whose transfer succeeded and was meant to keep its connection goes back to the
  // pool.
  release_i(h, rc == CURLE_OK && keep_alive);
  if (rc != CURLE_OK) {
    response.status(0);
    // too_big is tested first because on_body's abort would otherwise be reported as libcurl's
    // write error.
    req.error(ex.too_big ? "the answer is too long" : (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    return false;
  }
  // An answer of any status, 404 or 500 included, returns true; only transport failures return
  // false.
  req.status(response.status());
  return true;
}
