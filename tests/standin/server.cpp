// The stand-in's core: the HTTP server and its connection threads, the
// request log, scripted faults, authentication of both services, idempotent
// replays and the routing to each domain.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <random>

#include "internal.h"

namespace standin {

namespace {

thread_local int currentConnection = 0;

// One thread per TCP connection, so a kept-alive connection never waits for
// a free worker; the count of connections is the count of enqueued tasks.
class connectionThreads : public httplib::TaskQueue {
 public:
  connectionThreads(std::atomic<int>& count, std::atomic<int>& live) : count_(count), live_(live) {}

  void enqueue(std::function<void()> fn) override {
    int id = ++count_;
    ++live_;
    std::lock_guard lock(m_);
    // Finished threads are joined here, at the next connection, so the list does not grow with the
    // number of connections ever made.
    reap();
    // The flag is shared by the list entry and the thread, so it lives as long as either of them.
    // Setting it is the thread's last step, which keeps the join in reap short.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), id, done, &live = live_] {
                          // A client that hangs up must not end the test
                          // process with SIGPIPE while an answer is written.
                          sigset_t set;
                          sigemptyset(&set);
                          sigaddset(&set, SIGPIPE);
                          pthread_sigmask(SIG_BLOCK, &set, nullptr);
                          currentConnection = id;
                          fn();
                          --live;
                          *done = true;
                        }),
                        done});
  }

  // The list is taken over under the lock and joined after its release. This returns once the last
  // connection thread has ended, so anything that keeps a thread waiting also holds up the
  // server's stop.
  void shutdown() override {
    std::list<worker> all;
    {
      std::lock_guard lock(m_);
      all.swap(threads_);
    }
    for (auto& w : all) w.t.join();
  }

 private:
  struct worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->t.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::atomic<int>& count_;
  std::atomic<int>& live_;
  std::mutex m_;
  std::list<worker> threads_;
};

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The descriptors this process has open.
std::vector<int> openDescriptors() {
  std::vector<int> out;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    try {
      out.push_back(std::stoi(entry.path().filename().string()));
    } catch (...) {
    }
  }
  return out;
}

// The descriptors of this process's connected sockets whose local port is
// `localPort` (and whose peer port is `peerPort`, unless it is -1).
std::vector<int> socketsOn(int localPort, int peerPort) {
  // getpeername fails on a listening socket, which keeps the listener out of the result. When the
  // client lives in this same process, its end has the two ports the other way round, so the local
  // port picks the server's end.
  std::vector<int> out;
  for (int fd : openDescriptors()) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (portOf(local) != localPort) continue;
    if (peerPort != -1 && portOf(peer) != peerPort) continue;
    out.push_back(fd);
  }
  return out;
}

// This process's listening sockets on localPort.
std::vector<int> listeningOn(int localPort) {
  std::vector<int> out;
  for (int fd : openDescriptors()) {
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (portOf(local) != localPort) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    out.push_back(fd);
  }
  return out;
}

// The HTTP library listens with a queue of five, and a burst of connections
// beyond that loses its SYNs, which the client sends again only a second
// later; the listening socket on localPort gets the system's longest queue.
void lengthenListenQueue(int localPort) {
  for (int fd : listeningOn(localPort)) ::listen(fd, SOMAXCONN);
}

// Connections the kernel has set up on the listening socket at localPort
// that the server has not accepted yet.
int waitingToBeAccepted(int localPort) {
  int waiting = 0;
  for (int fd : listeningOn(localPort)) {
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    // On a listening socket, the length of its accept queue.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0)
      waiting += static_cast<int>(info.tcpi_unacked);
  }
  return waiting;
}

// send may take just part of the data, so the rest is tried again. An error ends the loop quietly,
// and MSG_NOSIGNAL turns a closed peer into such an error instead of a SIGPIPE.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Well-formed JSON of a little over 5 MiB (5 * 1024 * 1024 = 5,242,880 padding characters), built
// at the first use and shared from then on.
const std::string& hugeBody() {
  static const std::string body = [] {
    std::string b = R"({"object":"list","has_more":false,"data":[],"padding":")";
    b.append(5 * 1024 * 1024, 'x');
    b += "\"}";
    return b;
  }();
  return body;
}

bool selfSigned(X509*& cert, EVP_PKEY*& key) {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (!key || !cert) return false;
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() >> 1));
  // Valid from an hour ago, so a client whose clock runs a little slow still accepts it, until a
  // day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) return false;
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  return X509_sign(cert, key, EVP_sha256()) > 0;
}

// Reads the first certificate and the key from memory. A part that fails to parse stays null, and
// the caller frees whatever was set. Whether the two can serve together is left to the server's
// is_valid check.
bool fromPem(const certificate& c, X509*& cert, EVP_PKEY*& key) {
  BIO* b = BIO_new_mem_buf(c.pem.data(), static_cast<int>(c.pem.size()));
  if (b) cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(c.keyPem.data(), static_cast<int>(c.keyPem.size()));
  if (b) key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return cert && key;
}

// Keeps the prefix up to the second underscore and the last four characters: "ab_cdef_ghijklmnop"
// has underscores at 2 and 7, so 8 characters stay and the result is "ab_cdef_****mnop". Without a
// second underscore near the start it keeps 3, and a key of 12 characters or fewer is hidden
// whole.
std::string mask(std::string_view key) {
  if (key.size() <= 12) return "****";
  auto first = key.find('_');
  auto second = first == std::string_view::npos ? first : key.find('_', first + 1);
  std::size_t keep = second == std::string_view::npos || second > 8 ? 3 : second + 1;
  return std::string(key.substr(0, keep)) + "****" + std::string(key.substr(key.size() - 4));
}

// The permission a payments route needs: its resource name, or "" when the
// path is not one of the known resources.
std::string resourceOf(const call& c) {
  if (c.segments.size() < 2) return "";
  const auto& r = c.segments[1];
  if (r == "checkout")
    return c.segments.size() >= 3 && c.segments[2] == "sessions" ? "checkout_sessions" : "";
  static const std::set<std::string> known = {"products",        "prices",  "webhook_endpoints",
                                              "payment_intents", "charges", "customers",
                                              "events",          "balance", "payment_links"};
  return known.contains(r) ? r : "";
}

// Turns a resource into the word used in permission names: "prices" becomes "price", which
// stripeRoute wraps into "rak_price_read". A table is needed because webhook_endpoints gives
// "webhook", not a plain singular.
std::string rakName(std::string_view resource) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"products", "product"},
      {"prices", "price"},
      {"webhook_endpoints", "webhook"},
      {"checkout_sessions", "checkout_session"},
      {"payment_intents", "payment_intent"},
      {"charges", "charge"},
      {"customers", "customer"},
      {"events", "event"},
      {"balance", "balance"},
      {"payment_links", "payment_link"}};
  auto it = names.find(resource);
  return it == names.end() ? std::string(resource) : it->second;
}

answer forbidden(const state& s, const call& c, std::string_view permission) {
  (void)s;
  return stripeFail(403, "invalid_request_error",
                    "The provided key '" + mask(c.key) +
                        "' does not have the required permissions for this endpoint on account '" +
                        c.account + "'. Having the '" + std::string(permission) +
                        "' permission would allow this request to continue.",
                    "insufficient_permissions");
}

// Any known key gets here, ahead of the permission check; whether a well-formed GET is refused
// depends on accountMode alone. One refusal names the masked key and the account, the other does
// not.
answer accountRoute(state& s, const call& c) {
  if (c.method != "GET")
    return stripeFail(404, "invalid_request_error",
                      "Unrecognized request URL (" + c.method + ": " + c.path + ").");
  if (auto bad = unknownParams(c, {"expand[]"})) return *bad;
  switch (s.accountMode) {
    case accountAnswer::forbiddenNaming:
      return forbidden(s, c, "rak_accounts_kyc_basic_read");
    case accountAnswer::forbiddenPlain:
      return stripeFail(403, "invalid_request_error",
                        "The provided key does not have the required permissions for this "
                        "endpoint. Having the 'rak_accounts_kyc_basic_read' permission would "
                        "allow this request to continue.",
                        "insufficient_permissions");
    case accountAnswer::normal:
      break;
  }
  jv a = jv::object();
  a.set("id", jv::str(c.account));
  a.set("object", jv::str("account"));
  a.set("business_profile", jv::object().set("name", jv::str("Stand-in Shop")));
  a.set("charges_enabled", jv::boolean(true));
  a.set("country", jv::str("US"));
  a.set("default_currency", jv::str("usd"));
  a.set("settings",
        jv::object().set("dashboard", jv::object().set("display_name", jv::str("Stand-in Shop"))));
  a.set("type", jv::str("standard"));
  return json(200, a);
}

// The order of the checks decides which error a request with several problems gets: key, content
// type, resource, permission, then idempotency. Key and account are filled in on the call for the
// routes and the error texts.
answer stripeRoute(state& s, call& c) {
  constexpr std::string_view bearer = "Bearer ";
  if (!c.authorization.starts_with(bearer))
    return stripeFail(401, "invalid_request_error",
                      "You did not provide an API key. You need to provide your API key in the "
                      "Authorization header, using Bearer auth.");
  c.key = c.authorization.substr(bearer.size());
  auto key = s.keys.find(c.key);
  if (key == s.keys.end())
    return stripeFail(401, "invalid_request_error", "Invalid API Key provided: " + mask(c.key));
  c.account = key->second.account.empty() ? s.account : key->second.account;

  if (!c.body.empty() && c.method != "GET" && c.method != "DELETE" &&
      !c.contentType.starts_with("application/x-www-form-urlencoded"))
    return stripeFail(400, "invalid_request_error",
                      "Invalid request (check that your POST content type is "
                      "application/x-www-form-urlencoded).");

  if (c.segments.size() == 2 && c.segments[1] == "account") return accountRoute(s, c);

  auto resource = resourceOf(c);
  if (resource.empty())
    return stripeFail(404, "invalid_request_error",
                      "Unrecognized request URL (" + c.method + ": " + c.path + ").");
  const auto& perms = key->second.permissions;
  // Write permission covers reading too. A key with just "prices:read" may GET prices, while its
  // POST is refused with the name "rak_price_write".
  bool reading = c.method == "GET";
  if (!perms.contains("*") && !perms.contains(resource + ":write") &&
      !(reading && perms.contains(resource + ":read")))
    return forbidden(s, c, "rak_" + rakName(resource) + (reading ? "_read" : "_write"));

  bool idempotent = c.method == "POST" && !c.idempotencyKey.empty();
  if (idempotent) {
    auto it = s.idempotency.find(c.idempotencyKey);
    if (it != s.idempotency.end()) {
      // A repeated key must come with the same method, path and body, or it is refused; a match
      // gets the stored answer and the routes do not run again.
      if (it->second.method != c.method || it->second.path != c.path || it->second.body != c.body)
        return stripeFail(400, "idempotency_error",
                          "Keys for idempotent requests can only be used with the same parameters "
                          "they were first used with. Try using a key other than '" +
                              c.idempotencyKey + "' if you meant to execute a different request.",
                          "idempotency_key_in_use");
      answer replay = it->second.a;
      // Added to the copy, so the stored answer stays without it.
      replay.headers.emplace_back("Idempotent-Replayed", "true");
      return replay;
    }
  }

  std::optional<answer> a = catalogRoute(s, c);
  if (!a) a = readsRoute(s, c);
  if (!a) a = webhooksRoute(s, c);
  if (!a) a = linksRoute(s, c);
  if (!a)
    a = stripeFail(404, "invalid_request_error",
                   "Unrecognized request URL (" + c.method + ": " + c.path + ").");
  // Errors from the routes are remembered too, so a retry repeats them. The 401 and 403 above
  // return earlier and are not stored, so a retry after the key gains its permission is carried
  // out.
  if (idempotent) s.idempotency[c.idempotencyKey] = {c.method, c.path, c.body, *a};
  return *a;
}

// The request as the routes take it.
call callOf(const recorded& r) {
  call c;
  c.method = r.method;
  c.rawPath = r.path;
  c.path = percentDecode(r.path, false);
  // Empty parts are dropped, so "/v1//prices/" gives "v1" and "prices".
  for (std::size_t at = 0; at < c.path.size();) {
    auto next = c.path.find('/', at);
    if (next == std::string::npos) next = c.path.size();
    if (next > at) c.segments.push_back(c.path.substr(at, next - at));
    at = next + 1;
  }
  c.rawQuery = r.query;
  c.body = r.body;
  c.contentType = r.header("Content-Type");
  c.authorization = r.header("Authorization");
  c.idempotencyKey = r.header("Idempotency-Key");
  // GET and DELETE take their parameters from the query alone. Other methods take the form body
  // first and then the query; a body of another type, such as JSON, adds none.
  if (c.method == "GET" || c.method == "DELETE") {
    c.params = parseForm(c.rawQuery);
  } else {
    c.params = c.contentType.starts_with("application/x-www-form-urlencoded") ? parseForm(c.body)
                                                                              : pairs{};
    for (auto& p : parseForm(c.rawQuery)) c.params.push_back(p);
  }
  return c;
}

// Must run with the state's lock held. A path must equal the prefix or go on with a slash, so
// "/v1x" belongs to neither service and gets the 404.
answer route(state& s, call& c) {
  if (c.path == "/v1" || c.path.starts_with("/v1/")) return stripeRoute(s, c);
  if (c.path == "/subscriptions" || c.path.starts_with("/subscriptions/")) {
    if (c.authorization != "Bearer " + std::string(armToken))
      return answer{401,
                    c.authorization.empty()
                        ? armError("AuthenticationFailed",
                                   "Authentication failed. The 'Authorization' header is missing.")
                        : armError("InvalidAuthenticationToken", "The access token is invalid."),
                    {}};
    return armRoute(s, c);
  }
  return answer{404, armError("NotFound", "No route for " + c.path + "."), {}};
}

// splitmix64: consecutive inputs give unrelated outputs.
std::uint64_t mixed(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The extra wait of the request that arrived n-th: a function of the seed
// and n alone, so a run repeats its waits as far as its requests arrive in
// the same order.
int jitter(const server::state& s, std::uint64_t n) {
  if (s.jitterMs <= 0) return 0;
  // The +1 makes the maximum itself possible: with jitterMs 20, the remainder by 21 runs from 0 to
  // 20.
  return static_cast<int>(mixed(s.jitterSeed ^ mixed(n)) %
                          (static_cast<std::uint64_t>(s.jitterMs) + 1));
}

// FNV-1a over the parts of a request, each part ended so that no two
// splits of the same bytes hash alike.
std::uint64_t requestHash(std::initializer_list<std::string_view> parts, std::uint64_t ordinal) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (auto part : parts) {
    for (unsigned char c : part) add(c);
    add(0xff);
  }
  // The ordinal tells repeats of an equal request apart, so the second one gets a different seed
  // from the first.
  return mixed(h ^ ordinal);
}

// Stamps a request's answer time when the handler ends, however it ends:
// first holding the answer until the delay after its arrival has passed,
// unless the request gets no answer at all.
class answering {
 public:
  // Takes the lock, so it must not be built while the caller holds it. The delay is fixed here,
  // and later changes to it leave this request alone.
  answering(server::state& s, const recorded& r) : s_(s), sequence_(r.sequence) {
    std::lock_guard lock(s.m);
    // Counted from arrival, so time spent on the work is part of the wait: with a delay of 50 ms
    // and 10 ms of work, 40 ms remain.
    until_ = r.arrived + std::chrono::milliseconds(s.delayMs + jitter(s, r.sequence));
  }
  answering(const answering&) = delete;
  answering& operator=(const answering&) = delete;
  // The library writes the answer after the handler returns, so waiting here holds it back.
  // wait_until frees the lock meanwhile, letting other requests go on, and a stopping server ends
  // the wait early.
  ~answering() {
    std::unique_lock lock(s_.m);
    if (held_) s_.wake.wait_until(lock, until_, [this] { return s_.stopping; });
    // Searched from the back, where recent requests are, and by sequence rather than index, as
    // clearLog may have emptied the log; then nothing is stamped.
    for (auto it = s_.log.rbegin(); it != s_.log.rend(); ++it) {
      if (it->sequence == sequence_) {
        it->answered = std::chrono::steady_clock::now();
        break;
      }
    }
  }
  // The connection is dropped or the request held: nothing to hold back.
  void noAnswer() { held_ = false; }

 private:
  server::state& s_;
  std::uint64_t sequence_;
  std::chrono::steady_clock::time_point until_;
  bool held_ = true;
};

// A held request: counted while it waits, answered by no one, until the
// server stops (the client is usually killed long before).
void holdUntilStopped(server::state& s) {
  std::unique_lock lock(s.m);
  // settle compares this count with the live connections, so a held request does not pass for
  // unfinished work.
  ++s.holding;
  s.wake.wait(lock, [&s] { return s.stopping; });
  --s.holding;
}

}  // namespace

// Names compare without regard to case and the first match wins. A missing header gives "", the
// same as an empty one; has tells the two apart.
std::string recorded::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

bool recorded::has(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (ieq(k, name)) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> recorded::form() const {
  return parseForm(body);
}
std::vector<std::pair<std::string, std::string>> recorded::queryPairs() const {
  return parseForm(query);
}

server::server() : server(options{}) {}
server::server(bool httpsWithSelfSignedCert)
    : server(options{.tls = httpsWithSelfSignedCert, .port = 0, .cert = std::nullopt}) {}

// Sets up TLS if asked, registers one handler, binds, and returns once the listener runs. A
// certificate that cannot be used leaves tls false, and a failed bind leaves the port at -1, so
// callers must look at both.
server::server(options o) : s_(std::make_unique<state>()) {
  auto& s = *s_;
  s.tls = o.tls;
  s.delayMs = o.delayMs;
  s.keys[std::string(testKey)] = {{"*"}, ""};
  if (o.tls) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    bool made = o.cert ? fromPem(*o.cert, cert, key) : selfSigned(cert, key);
    if (made) s.http = std::make_unique<httplib::SSLServer>(cert, key);
    // The TLS context holds its own references to both, so these are released whether or not a
    // server was made.
    X509_free(cert);
    EVP_PKEY_free(key);
    // A pair the library cannot use leaves no server here, and the block below then falls back to
    // plain HTTP.
    if (s.http && !s.http->is_valid()) s.http.reset();
  }
  if (!s.http) {
    s.tls = false;
    s.http = std::make_unique<httplib::Server>();
  }
  auto& http = *s.http;
  http.new_task_queue = [&s] { return new connectionThreads(s.connections, s.live); };
  http.set_keep_alive_max_count(1000000);
  http.set_keep_alive_timeout(5);
  http.set_tcp_nodelay(true);

  // Runs on the connection's thread, several at once. It takes the lock first to choose a fault
  // and log the request and again to route it, and does not keep it while stalling, holding or
  // delaying.
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
    recorded r;
    r.arrived = std::chrono::steady_clock::now();
    r.method = req.method;
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.hasQuery = q != std::string::npos;
    if (r.hasQuery) r.query = req.target.substr(q + 1);
    r.body = req.body;
    // The library adds these four entries itself, so they are not part of what the client sent.
    for (auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        r.headers.emplace_back(k, v);
    r.connection = currentConnection;
    if (r.path == "/v1" || r.path.starts_with("/v1/")) r.requestId = "req_" + randomAlnum(14);

    std::optional<fault> f;
    std::uint64_t derivedSeed = 0;
    {
      std::lock_guard lock(s.m);
      // Scripts are tried in the order they were added and the first that fires wins. times counts
      // down to 0, which retires the script; a negative value never runs out.
      for (auto& sc : s.scripts) {
        if (sc.times == 0) continue;
        if (sc.method != "*" && sc.method != r.method) continue;
        bool match =
            sc.path.ends_with('*')
                ? r.path.starts_with(std::string_view(sc.path).substr(0, sc.path.size() - 1))
                : r.path == sc.path;
        if (!match) continue;
        // A script still waiting lets later ones try this request. With after 2 and times 1, it
        // passes over two matching requests and fires on the third.
        if (sc.after > 0) {
          --sc.after;
          continue;
        }
        if (sc.times > 0) --sc.times;
        f = sc.f;
        break;
      }
      if (f &&
          (f->k == fault::kind::cut || f->k == fault::kind::close || f->k == fault::kind::lost)) {
        r.requestId.clear();
      }
      // A scripted Request-Id replaces the drawn one in the log, and the header is set from that
      // value, which is why the status case below skips it.
      if (f && f->k == fault::kind::status) {
        for (auto& [k, v] : f->headers)
          if (ieq(k, "Request-Id")) r.requestId = v;
      }
      r.sequence = ++s.arrivals;
      // The seed comes from the request's content and the number of equal ones before it in the
      // log, not from its order among different requests. Clearing the log starts that number at 0
      // again.
      if (s.derived) {
        std::uint64_t equal = 0;
        for (const auto& earlier : s.log)
          if (earlier.method == r.method && earlier.path == r.path && earlier.query == r.query &&
              earlier.body == r.body)
            ++equal;
        derivedSeed = requestHash({r.method, r.path, r.query, r.body}, equal);
        if (!r.requestId.empty() && !(f && f->k == fault::kind::status)) {
          // The changed seed keeps the id's draws apart from those the route makes with
          // derivedSeed.
          s.drawn.seed(derivedSeed ^ 0x5eed);
          r.requestId = "req_" + s.alnum(14);
        }
      }
      s.log.push_back(r);
    }
    // Declared after the lock's block, since its constructor and destructor lock the same mutex,
    // and before the returns below, so that each of them passes through its wait and stamp.
    answering done(s, r);
    if (f && (f->k == fault::kind::cut || f->k == fault::kind::close || f->k == fault::kind::lost ||
              f->k == fault::kind::hold || f->k == fault::kind::holdAfter)) {
      done.noAnswer();
    }
    if (!r.requestId.empty()) res.set_header("Request-Id", r.requestId);

    if (f) {
      switch (f->k) {
        // Answered without routing, so the request changes nothing beyond the log; statusAfter
        // routes first and then reports the failure.
        case fault::kind::status:
          res.status = f->status;
          for (auto& [k, v] : f->headers)
            if (!ieq(k, "Request-Id")) res.set_header(k, v);
          res.set_content(f->body, "application/json");
          return;
        case fault::kind::nonJson:
          res.status = 200;
          res.set_content(
              f->body.empty() ? "<html><body>Service Unavailable</body></html>" : f->body,
              "text/html");
          return;
        case fault::kind::empty:
          res.status = 200;
          res.set_content("", "application/json");
          return;
        case fault::kind::huge:
          res.status = 200;
          res.set_content(hugeBody(), "application/json");
          return;
        case fault::kind::redirect:
          // A status in the 300s is kept, as 307 / 100 = 3; any other, 0 included, becomes 302.
          res.status = f->status / 100 == 3 ? f->status : 302;
          res.set_header("Location", f->location);
          return;
        case fault::kind::cut:
        case fault::kind::close:
          for (int fd : socketsOn(req.local_port, req.remote_port)) {
            // The header promises 4096 bytes and just a few follow before the close, so the client
            // sees a body cut short. Over TLS raw bytes would not form a valid record, so there
            // the connection is just closed.
            if (f->k == fault::kind::cut && !s.tls)
              sendAll(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 4096\r\n\r\n{\"id\":\"cut_o");
            ::shutdown(fd, SHUT_RDWR);
          }
          res.status = 500;
          return;
        // These three leave the switch and are routed first; their fault is applied afterwards.
        case fault::kind::lost:
        case fault::kind::statusAfter:
        case fault::kind::holdAfter:
          break;
        case fault::kind::hold:
          holdUntilStopped(s);
          res.status = 500;
          return;
        case fault::kind::stall: {
          std::unique_lock lock(s.m);
          s.wake.wait_for(lock, std::chrono::milliseconds(f->delayMs), [&s] { return s.stopping; });
          break;
        }
      }
    }

    call c = callOf(r);
    answer a;
    {
      std::lock_guard lock(s.m);
      // Other requests may have drawn values since this one was logged, so the generator is seeded
      // again, under the same lock as the routing that follows.
      if (s.derived) s.drawn.seed(derivedSeed);
      a = route(s, c);
    }
    // The request has taken effect by now, yet the connection closes without an answer, so the
    // client cannot tell whether it was carried out.
    if (f && f->k == fault::kind::lost) {
      for (int fd : socketsOn(req.local_port, req.remote_port)) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return;
    }
    if (f && f->k == fault::kind::holdAfter) {
      holdUntilStopped(s);
      res.status = 500;
      return;
    }
    if (f && f->k == fault::kind::statusAfter) {
      res.status = f->status;
      res.set_content(f->body, "application/json");
      return;
    }
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, "application/json");
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);

  // Port 0 lets the system pick a free one. After a failed bind no listener thread is started.
  s.port = o.port == 0 ? http.bind_to_any_port("127.0.0.1")
                       : (http.bind_to_port("127.0.0.1", o.port) ? o.port : -1);
  if (s.port > 0) {
    lengthenListenQueue(s.port);
    s.listener = std::thread([&s, &http] {
      http.listen_after_bind();
      // Ends the constructor's wait even if listening fails at once and the server never reports
      // running.
      s.listenerDone = true;
    });
    // stop() does nothing until the server runs, so a server dropped at once
    // would leave its listener waiting for ever.
    while (!http.is_running() && !s.listenerDone) std::this_thread::yield();
  }
}

// The order matters: waiting requests are released, the listener is told to stop, open connections
// are shut down, and then the join can finish, since the listener's end waits for the connection
// threads.
server::~server() {
  auto& s = *s_;
  {
    std::lock_guard lock(s.m);
    // Set under the lock, so a thread about to wait cannot miss it between its check and its
    // sleep.
    s.stopping = true;
  }
  s.wake.notify_all();
  if (s.listener.joinable()) {
    s.http->stop();
    // Idle kept-alive connections would otherwise hold their threads until
    // the keep-alive timeout.
    if (s.port > 0)
      for (int fd : socketsOn(s.port, -1)) ::shutdown(fd, SHUT_RDWR);
    s.listener.join();
  }
}

std::string server::base() const {
  return s_->base();
}
int server::port() const {
  return s_->port;
}

std::vector<recorded> server::log() const {
  std::lock_guard lock(s_->m);
  return s_->log;
}

std::vector<recorded> server::log(std::string_view pathPrefix) const {
  std::lock_guard lock(s_->m);
  std::vector<recorded> out;
  for (auto& r : s_->log)
    if (r.path.starts_with(pathPrefix)) out.push_back(r);
  return out;
}

// Requests still in progress lose their entry and are never stamped as answered; sequence numbers
// go on from where they were.
void server::clearLog() {
  std::lock_guard lock(s_->m);
  s_->log.clear();
}

int server::connections() const {
  return s_->connections.load();
}

int server::handshakes() const {
  if (!s_->tls) return 0;
  // The cast holds because tls stays true only when the constructor kept an SSLServer.
  SSL_CTX* ctx = static_cast<httplib::SSLServer&>(*s_->http).ssl_context();
  return static_cast<int>(SSL_CTX_sess_accept_good(ctx));
}

void server::setDelay(int milliseconds) {
  std::lock_guard lock(s_->m);
  s_->delayMs = milliseconds;
}

// Waits until no connection is queued and the live ones are just the held requests, or gives up
// with false at the deadline. An idle kept-alive connection counts as live until it closes.
// holding() takes the lock, so call this without it.
bool server::settle(std::chrono::milliseconds atMost) {
  const auto deadline = std::chrono::steady_clock::now() + atMost;
  // Two looks in a row must agree, with the count of connections the same:
  // a connection just accepted is counted only once its thread is made.
  int quietLooks = 0;
  int seen = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    const int accepted = s_->connections.load();
    const bool quiet = waitingToBeAccepted(s_->port) == 0 && s_->live.load() == holding();
    // A quiet look with a changed count starts again at 1, and a busy look at 0. seen begins at
    // -1, so the first look never reaches 2.
    quietLooks = quiet && accepted == seen ? quietLooks + 1 : quiet ? 1 : 0;
    seen = accepted;
    if (quietLooks >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void server::setJitter(int maxMilliseconds, std::uint64_t seed) {
  std::lock_guard lock(s_->m);
  s_->jitterMs = std::max(0, maxMilliseconds);
  s_->jitterSeed = seed;
}

void server::deriveValues() {
  std::lock_guard lock(s_->m);
  s_->derived = true;
}

// Sweeps over arrivals and answers in time order and keeps the highest running sum. With one
// request from 0 to 10 and another from 5 to 12 the sum goes 1, 2, 1, 0 and the result is 2. An
// unanswered request counts until the end.
int server::mostInFlight(std::string_view pathPrefix) const {
  // +1 where a request arrived, -1 where it was answered; at one time point
  // the answers count first.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> changes;
  for (const auto& r : log(pathPrefix)) {
    changes.emplace_back(r.arrived, 1);
    if (r.answered != std::chrono::steady_clock::time_point{}) changes.emplace_back(r.answered, -1);
  }
  std::sort(changes.begin(), changes.end());
  int now = 0, most = 0;
  for (const auto& [at, change] : changes) {
    now += change;
    most = std::max(most, now);
  }
  return most;
}

void server::script(std::string method, std::string path, fault f, int times, int after) {
  std::lock_guard lock(s_->m);
  s_->scripts.push_back({std::move(method), std::move(path), std::move(f), times, after});
}

void server::clearScripts() {
  std::lock_guard lock(s_->m);
  s_->scripts.clear();
}

int server::holding() const {
  std::lock_guard lock(s_->m);
  return s_->holding;
}

void server::setNow(std::int64_t unixSeconds) {
  std::lock_guard lock(s_->m);
  s_->now = unixSeconds;
}

void server::setAccount(std::string id) {
  std::lock_guard lock(s_->m);
  s_->account = std::move(id);
}

// Permissions are "*" or a resource with ":read" or ":write", such as "prices:read". Adding a
// known key again replaces its permissions and account; an empty account means the server's own.
void server::addKey(std::string key, std::vector<std::string> permissions, std::string account) {
  std::lock_guard lock(s_->m);
  s_->keys[std::move(key)] = {{permissions.begin(), permissions.end()}, std::move(account)};
}

void server::removeKey(std::string_view key) {
  std::lock_guard lock(s_->m);
  if (auto it = s_->keys.find(key); it != s_->keys.end()) s_->keys.erase(it);
}

// Carries out a request as if sent with the built-in key, but straight through route: no log
// entry, fault script or delay. Idempotency keys are shared with real requests, so a client's
// later POST with the same key, path and body gets this answer replayed. The caller gets just the
// body, so an error shows only in its text.
std::string server::carryOut(std::string method, std::string path, std::string body,
                             std::string idempotencyKey) {
  recorded r{.method = std::move(method), .path = std::move(path), .body = std::move(body)};
  r.headers = {{"Authorization", "Bearer " + std::string(testKey)},
               {"Content-Type", "application/x-www-form-urlencoded"}};
  if (!idempotencyKey.empty()) r.headers.emplace_back("Idempotency-Key", std::move(idempotencyKey));
  call c = callOf(r);
  std::lock_guard lock(s_->m);
  return route(*s_, c).body;
}

void server::setAccountAnswer(accountAnswer a) {
  std::lock_guard lock(s_->m);
  s_->accountMode = a;
}

}  // namespace standin
