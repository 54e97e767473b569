// The refusing HTTP/2 front: TLS from OpenSSL, the frames from libnghttp2's
// server session, and what it processes passed on to the backend over
// HTTP/1.1, one request at a time per connection.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "front.h"
#include "standin.h"

// Accepts TLS clients on a loopback port and gives each a worker thread, which runs one connection
// object until that client is done. Every request's fate is picked when its head arrives, from
// counts shared by all connections, and logged. The session's callbacks only fill streams and
// queue finished requests; the run loop then sends those to the backend, submits the answers and
// lets the session write them. The shared state must outlive all threads, so the destructor stops
// and joins them before it frees anything.
struct refusingFront::state {
  rules r;
  std::string backendHost;
  int backendPort = 0;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex m;  // everything below
  std::vector<std::thread> workers;
  std::vector<int> open;  // client sockets, shut down when the front stops
  std::vector<arrival> log;
  int connections = 0;
  int refused = 0;
  int lost = 0;

  // The fate of a stream that just arrived, by the rules' counts.
  fate decide(std::string path) {
    // The query is cut off before matching, so "/a?x=1" counts as "/a"; without a '?' find gives
    // npos and the whole path stays.
    path = path.substr(0, path.find('?'));
    std::lock_guard lk(m);
    // Refusal is tested first: if both rules name the same path, with refuseTimes 1 and loseTimes
    // 1, the first request is refused, the second lost and the third answered. The counts run
    // across connections, so a retry on a new connection continues them.
    if (path == r.refusePath && refused < r.refuseTimes) {
      ++refused;
      return fate::refused;
    }
    if (path == r.losePath && lost < r.loseTimes) {
      ++lost;
      return fate::lost;
    }
    return fate::answered;
  }
  void record(arrival a) {
    std::lock_guard lk(m);
    log.push_back(std::move(a));
  }
};

namespace {

using frontState = refusingFront::state;
using fate = refusingFront::fate;

bool hopByHop(std::string_view name) {
  // "host" is dropped along with the hop-by-hop names so that the HTTP client sets its own for the
  // backend. The comparison is exact, so names must already be lower case, as HTTP/2 sends them.
  for (std::string_view h : {"connection", "keep-alive", "transfer-encoding", "proxy-connection",
                             "upgrade", "te", "host"}) {
    if (name == h) return true;
  }
  return false;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One client connection: its TLS, its HTTP/2 session and its streams.
class connection {
 public:
  connection(frontState& s, int fd, SSL* ssl, int number)
      : s_(s), fd_(fd), ssl_(ssl), number_(number), backend_(s.backendHost, s.backendPort) {}
  ~connection() {
    // The session is still null when the handshake or the setup failed. SSL_free leaves the socket
    // open, as SSL_set_fd does not hand over its ownership; the worker closes it afterwards.
    if (session_ != nullptr) nghttp2_session_del(session_);
    SSL_free(ssl_);
  }

  void run();

 private:
  struct stream {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    fate what = fate::answered;
    bool taken = false;  // to be processed
    std::string answer;
    // Bytes of the answer already handed to the session; never more than answer.size().
    std::size_t sent = 0;
  };

  bool start();
  void process(std::int32_t id);
  void arrived(std::int32_t id);
  void complete(std::int32_t id);

  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                      void* self);
  static int beginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* self);
  static int data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t len, void* self);
  static int frame(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int closed(nghttp2_session*, std::int32_t id, std::uint32_t, void* self);
  static ssize_t readAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                            void* self);

  frontState& s_;
  int fd_;
  SSL* ssl_;
  int number_;
  httplib::Client backend_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, stream> streams_;
  // Filled by callbacks while input is decoded and emptied by run() between reads, so every head
  // in one read gets its fate before any of those requests goes to the backend.
  std::deque<std::int32_t> ready_;  // complete requests to process
  // Counted only while goawayAfter is positive; refused streams do not add to it.
  int taken_ = 0;
  std::int32_t lastStream_ = 0;  // named by the GOAWAY; 0: none
  bool goawayDue_ = false;       // that GOAWAY is still to be submitted
  int answering_ = 0;            // taken streams not yet closed
  bool drop_ = false;            // close at once, without a word
};

ssize_t connection::send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                         void* self) {
  auto* c = static_cast<connection*>(self);
  int n = SSL_write(c->ssl_, data, static_cast<int>(length));
  // A failure here makes nghttp2_session_send fail in run(), which ends the connection.
  return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int connection::beginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self) {
  // Only a request's opening HEADERS creates an entry; trailers on the same stream must not wipe
  // what has been collected.
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    static_cast<connection*>(self)->streams_[f->hd.stream_id] = {};
  }
  return 0;
}

int connection::header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* self) {
  auto* c = static_cast<connection*>(self);
  auto it = c->streams_.find(f->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    it->second.method = v;
  } else if (n == ":path") {
    it->second.path = v;
  } else if (!n.starts_with(":")) {
    // Other pseudo-headers, such as ":scheme" and ":authority", are left out, since they have no
    // place among HTTP/1.1 headers. Repeated names are kept, the container being a multimap.
    it->second.headers.emplace(n, v);
  }
  return 0;
}

int connection::data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* self) {
  auto* c = static_cast<connection*>(self);
  auto it = c->streams_.find(id);
  if (it != c->streams_.end()) it->second.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int connection::frame(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto* c = static_cast<connection*>(self);
  // The library calls this once the whole header block is decoded, so the path is known by now.
  // For a GET without a body the same frame also carries END_STREAM, and arrived() must run before
  // complete(), which queues only streams already marked as taken.
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->arrived(f->hd.stream_id);
  }
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    c->complete(f->hd.stream_id);
  }
  return 0;
}

int connection::closed(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
  auto* c = static_cast<connection*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  // Runs for a finished answer as well as a reset, so answering_ falls to zero once no taken
  // stream is left, which is what run() waits for after a GOAWAY.
  if (it->second.taken) --c->answering_;
  c->streams_.erase(it);
  return 0;
}

// Called by the session each time it has room for more of the body. With an answer of 40000 bytes
// and a length of 16384, the calls give 16384, 16384 and 7232 bytes, the last with EOF. An empty
// answer gives 0 and EOF at once.
ssize_t connection::readAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                               std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                               void* self) {
  auto* c = static_cast<connection*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  stream& st = it->second;
  std::size_t n = std::min(length, st.answer.size() - st.sent);
  std::copy_n(st.answer.data() + st.sent, n, buf);
  st.sent += n;
  if (st.sent == st.answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The request's head is in: its fate is decided before anything of it is
// processed, and a GOAWAY goes out with the last request a connection takes.
void connection::arrived(std::int32_t id) {
  stream& st = streams_[id];
  // Client stream ids only grow, so a greater id means a later request. Such a stream skips
  // decide() and uses up none of the refuse or lose counts.
  if (lastStream_ != 0 && id > lastStream_) {
    st.what = fate::pastGoaway;
  } else {
    st.what = s_.decide(st.path);
  }
  s_.record({number_, id, st.method, st.path, st.what});
  if (st.what == fate::refused) {
    // Only queued here; the reset goes out with the next nghttp2_session_send. The stream stays
    // untaken, so complete() ignores it and the backend never sees it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (st.what == fate::pastGoaway) return;
  st.taken = true;
  ++answering_;
  // Submitted once what was read with it is decoded: libnghttp2 drops the
  // streams past it unseen from then on, and these are still logged.
  if (s_.r.goawayAfter > 0 && ++taken_ == s_.r.goawayAfter) {
    lastStream_ = id;
    goawayDue_ = true;
  }
}

void connection::complete(std::int32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.taken) ready_.push_back(id);
}

// Passes the request on and submits the backend's answer, or, for a lost
// one, closes the connection once the backend has carried it out.
void connection::process(std::int32_t id) {
  stream& st = streams_[id];
  httplib::Request req;
  req.method = st.method;
  req.path = st.path;
  for (const auto& [n, v] : st.headers) {
    // The length is worked out afresh below from the collected body, so the client's own is not
    // passed on beside it. An empty POST or PUT gets "0", while an empty GET gets none.
    if (!hopByHop(n) && n != "content-length") req.headers.emplace(n, v);
  }
  req.body = st.body;
  if (!st.body.empty() || st.method == "POST" || st.method == "PUT") {
    req.headers.emplace("Content-Length", std::to_string(st.body.size()));
  }
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool got = backend_.send(req, res, err);
  // The fate is looked at only after the backend call has returned, whatever its result; run()
  // then leaves before anything more is sent.
  if (st.what == fate::lost) {
    drop_ = true;
    return;
  }
  // No usable response came back, so the client gets a bare 502 with no headers and an empty body.
  if (!got) {
    res.status = 502;
    res.headers.clear();
    res.body.clear();
  }
  // Kept in the stream, not in a local, because readAnswer reads it long after this method has
  // returned.
  st.answer = std::move(res.body);
  std::vector<std::string> names, values;
  names.push_back(":status");
  values.push_back(std::to_string(res.status));
  for (const auto& [n, v] : res.headers) {
    // HTTP/2 requires lower-case field names, while an HTTP/1.1 backend may send any case;
    // hopByHop relies on it too.
    std::string name = lower(n);
    if (hopByHop(name)) continue;
    names.push_back(std::move(name));
    values.push_back(v);
  }
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings, so they are built only once both vectors have stopped
  // growing; a reallocation would move short strings and leave the pointers dangling. The library
  // copies names and values on submit, so these locals may then go.
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()),
                   reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(),
                   values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = readAnswer;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), &body);
}

bool connection::start() {
  if (SSL_accept(ssl_) != 1) return false;
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_send_callback(cb, send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, closed);
  int rv = nghttp2_session_server_new(&session_, cb, this);
  // The session has its own copy of the callbacks, so this object can go whether or not the
  // creation worked.
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  // Queued first, because a server's opening HTTP/2 frame has to be SETTINGS; run() sends it on
  // its first pass.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
}

void connection::run() {
  if (!start()) return;
  std::uint8_t buf[16384];
  while (!s_.stopping) {
    while (!ready_.empty() && !drop_) {
      std::int32_t id = ready_.front();
      ready_.pop_front();
      process(id);
    }
    if (drop_) return;  // no close_notify either: the connection just ends
    if (goawayDue_) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStream_, NGHTTP2_NO_ERROR, nullptr, 0);
      goawayDue_ = false;
    }
    if (nghttp2_session_send(session_) != 0) return;
    // Checked after the send, since writing the last answer is what closes its stream and lowers
    // answering_.
    if (lastStream_ != 0 && answering_ == 0) break;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)
      break;
    // Bytes OpenSSL has already decrypted do not make the socket readable, so polling with some
    // pending could stall. The 200 ms limit lets the loop notice stopping on an idle connection.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 200);
      if (ready == 0) continue;
      if (ready < 0) return;
    }
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return;
    // Runs the callbacks above for every frame in these bytes; what they queue is handled at the
    // top of the next pass.
    if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) return;
  }
  // Closed with streams of the client's still unread, the socket would
  // reset the connection, and the reset could overtake the last answers;
  // so the client is heard out first.
  SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
  // At most ten waits of 100 ms, so about a second; it ends sooner when the client closes or the
  // read fails. The bytes are thrown away undecrypted.
  for (int i = 0; i < 10 && !s_.stopping; ++i) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) break;
  }
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  // ALPN's wire form: a length byte, then the name. It is static because the chosen pointer may
  // point into it and is read after this callback returns.
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  // The result must be checked, as the function sets its output even when nothing matches. A
  // client offering ALPN without h2 then fails the handshake.
  if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

SSL_CTX* serverContext(const standin::certificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* certBio = BIO_new_mem_buf(cert.pem.data(), static_cast<int>(cert.pem.size()));
  BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  X509* x = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // The certificate goes in before the key, so the second call can also reject a key that does not
  // belong to it. The context takes its own references, which is why both are freed below in
  // either case.
  bool ok = x != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(x);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
  return ctx;
}

// "http://HOST:PORT" as its host and port.
std::pair<std::string, int> hostPort(const std::string& base) {
  std::string rest = base.substr(base.find("://") + 3);
  std::size_t colon = rest.rfind(':');
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

}  // namespace

refusingFront::refusingFront(const std::string& backend, rules r) : s_(std::make_unique<state>()) {
  s_->r = std::move(r);
  std::tie(s_->backendHost, s_->backendPort) = hostPort(backend);
  s_->ctx = serverContext(standin::testCertificates().loopback);
  // On this and the later early return listenFd stays -1, which running() reports as false, and no
  // thread has been started.
  if (s_->ctx == nullptr) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks a free one at bind, and getsockname
  // reads it back.
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  s_->listenFd = fd;
  s_->port = ntohs(a.sin_port);
  s_->acceptor = std::thread([s = s_.get()] {
    while (!s->stopping) {
      pollfd p{s->listenFd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int c = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SSL* ssl = SSL_new(s->ctx);
      if (ssl == nullptr) {
        ::close(c);
        continue;
      }
      SSL_set_fd(ssl, c);
      // Held while the socket is listed and its worker started, so a worker that ends at once has
      // to wait before it can take its socket off the list.
      std::lock_guard lk(s->m);
      s->open.push_back(c);
      int number = ++s->connections;
      s->workers.emplace_back([s, c, ssl, number] {
        // The temporary is destroyed at the end of this statement, so the session and TLS objects
        // are gone before the socket is closed.
        connection(*s, c, ssl, number).run();
        std::lock_guard lk(s->m);
        // Erased and closed under one lock: otherwise the destructor could shut down a descriptor
        // number already reused for something else.
        std::erase(s->open, c);
        ::close(c);
      });
    }
  });
}

refusingFront::~refusingFront() {
  s_->stopping = true;
  // Joined first, so that no new socket or worker can appear after the lists are taken below.
  if (s_->acceptor.joinable()) s_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(s_->m);
    // Wakes workers blocked in a TLS read or handshake, which do not look at stopping while they
    // wait. The workers close the sockets themselves.
    for (int c : s_->open) ::shutdown(c, SHUT_RDWR);
    workers.swap(s_->workers);
  }
  // Joined without the lock, because each worker needs it to finish.
  for (auto& w : workers) w.join();
  if (s_->listenFd >= 0) ::close(s_->listenFd);
  if (s_->ctx != nullptr) SSL_CTX_free(s_->ctx);
}

bool refusingFront::running() const {
  return s_->listenFd >= 0;
}

std::string refusingFront::base() const {
  return "https://127.0.0.1:" + std::to_string(s_->port);
}

// Returns a copy taken under the lock, as workers may still be adding entries. Requests of one
// connection appear in order of arrival.
std::vector<refusingFront::arrival> refusingFront::log() const {
  std::lock_guard lk(s_->m);
  return s_->log;
}

// Counts accepted sockets for which a TLS object was made, including those whose handshake then
// fails.
int refusingFront::connections() const {
  std::lock_guard lk(s_->m);
  return s_->connections;
}
