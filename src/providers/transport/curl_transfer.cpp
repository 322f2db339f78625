#include "providers/transport/curl_transfer.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/cancellation.h"
#include "base/secret_memory.h"
#include "base/worker_pool.h"
#include "core/domain/provider_failure.h"
#include "providers/transport/http_transport_error.h"

namespace glossweave {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single sleep of a driver, so that a wake-up lost to a race costs at most this long.
constexpr std::chrono::milliseconds kLongestPoll{1000};
// How far a drive may read ahead of the reader inside a burst (see CurlTransfer::readAhead_).
constexpr std::size_t kShortestReadAhead = 16 * 1024;
constexpr std::size_t kLongestReadAhead = 1024 * 1024;
// Received bytes already handed out are dropped from the buffer once they pass this size.
constexpr std::size_t kCompactionThreshold = 64 * 1024;

// libcurl copies the request head, the Authorization field included, into buffers of its own and frees
// them unwiped; with these allocation functions every block it frees or outgrows is wiped first.
void wipingFree(void* block) {
  if (block == nullptr) return;
  wipeSecret(block, ::malloc_usable_size(block));
  std::free(block);
}

void* wipingRealloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    wipingFree(block);
    return nullptr;
  }
  void* larger = std::malloc(size);
  if (larger == nullptr) return nullptr;
  std::memcpy(larger, block, std::min(size, ::malloc_usable_size(block)));
  wipingFree(block);
  return larger;
}

void* allocate(std::size_t size) {
  return std::malloc(size);
}

void* allocateZeroed(std::size_t count, std::size_t size) {
  return std::calloc(count, size);
}

char* duplicateString(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, &allocate, &wipingFree, &wipingRealloc, &duplicateString,
                             &allocateZeroed) != CURLE_OK)
      throw std::runtime_error("libcurl unavailable");
  });
}

bool isTokenCharacter(char c) {
  if (ascii::isAlphanumeric(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// Field values may hold visible bytes, spaces, tabs and bytes of 128 or more; any other control byte
// (CR and LF above all) could end the field early and inject headers of the sender's choosing.
bool isSafeFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool isSafeURLText(std::string_view url) {
  return !url.empty() && std::none_of(url.begin(), url.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

std::string lowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string_view trimmedField(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HTTPTransportError::Code errorCode(CURLcode code) {
  using Code = HTTPTransportError::Code;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Code::unsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return Code::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return Code::timedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
      return Code::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Code::secureConnectionFailed;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return Code::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP3:
      return Code::badServerResponse;
    default:
      return Code::unknown;
  }
}

// libcurl opens its connections without close-on-exec; a program started meanwhile must not keep one.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode installTrustStore(CURL*, void* sslContext, void* trustStore) noexcept {
  // Decrypted bytes are wiped from OpenSSL's record buffers once handed over: an answer may hold tokens
  // or a key, and the buffers are freed or reused unwiped otherwise.
  SSL_CTX_set_options(static_cast<SSL_CTX*>(sslContext), SSL_OP_CLEANSE_PLAINTEXT);
  try {
    static_cast<const TrustStore*>(trustStore)->installInto(sslContext);
    return CURLE_OK;
  } catch (...) {
    // No exception may cross libcurl; without the store no certificate can verify.
    return CURLE_SSL_CERTPROBLEM;
  }
}

}  // namespace

namespace {

// The longest a handshake, or the end of the process, waits for the system's authorities being parsed
// on another thread (tens of milliseconds as a rule).
constexpr std::chrono::seconds kLongestWaitForAuthorities{20};

// The system's certificate authorities, parsed once per process. Parsing the distribution's bundle
// takes tens of milliseconds, so a transport starts it on a thread of its own when it is made
// (prepareInBackground); a handshake that needs the store before then waits for the parse in progress
// instead of starting a second one, and parses it itself only when nobody has started.
//
// The end of the process: OpenSSL frees its tables in an exit handler of its own, and exit handlers and
// static destructors run in the reverse order of their registration. If the parse thread were the
// first user of OpenSSL, that handler would be registered after this object's destructor and run
// before it, freeing OpenSSL's tables under a parse still going on. So the constructor initialises
// libcurl and OpenSSL first (registering their handlers) and only then is this object, a
// function-local static, complete and its destructor registered: the destructor runs first, waits for
// a parse still going on and frees the store while OpenSSL is whole.
class SystemAuthorities {
 public:
  SystemAuthorities() : owner_(::getpid()) {
    initializeCurlOnce();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  }

  ~SystemAuthorities() {
    std::unique_lock lock(mutex_);
    // A child forked during a parse has no parse thread: it neither waits for it nor frees the store.
    if (::getpid() != owner_) return;
    if (!parsed_.wait_for(lock, kLongestWaitForAuthorities, [this] { return state_ != State::parsing; }))
      return;  // stuck beyond reason: the store is left to the process's end
    if (store_ != nullptr) X509_STORE_free(store_);
  }

  // The store, parsed now if no one has started parsing it; nothing when OpenSSL cannot make one.
  // Throws std::runtime_error when a parse on another thread does not end within the limit.
  X509_STORE* store() {
    std::unique_lock lock(mutex_);
    if (state_ == State::idle) {
      state_ = State::parsing;
      lock.unlock();
      X509_STORE* store = parse(Places::ofThisProcess());
      lock.lock();
      finish(store);
    } else if (!parsed_.wait_for(lock, kLongestWaitForAuthorities,
                                 [this] { return state_ == State::ready; })) {
      throw std::runtime_error("the system's certificate authorities are not ready");
    }
    return store_;
  }

  // Starts the parse on a thread of its own unless it has started already.
  void prepareInBackground() {
    std::lock_guard lock(mutex_);
    if (state_ != State::idle) return;
    state_ = State::parsing;
    try {
      // Detached, so that a child forked meanwhile holds no thread object it cannot join; the
      // destructor waits for the parse instead. The thread touches this object last under the lock.
      // The environment is read here: another thread of the program may change it meanwhile.
      std::thread([this, places = Places::ofThisProcess()] {
        X509_STORE* store = parse(places);
        OPENSSL_thread_stop();  // this thread's OpenSSL state goes now, not after the thread says it is done
        std::lock_guard done(mutex_);
        finish(store);
      }).detach();
    } catch (const std::system_error&) {
      state_ = State::idle;  // no thread to spare: the first handshake parses
    }
  }

 private:
  enum class State { idle, parsing, ready };

  // The same places libcurl would read: the distribution's bundle and hashed folder, unless the
  // environment names others.
  struct Places {
    std::string bundle;
    std::string folder;

    static Places ofThisProcess() {
      const char* bundle = std::getenv(X509_get_default_cert_file_env());
      const char* folder = std::getenv(X509_get_default_cert_dir_env());
      return {bundle != nullptr ? bundle : X509_get_default_cert_file(),
              folder != nullptr ? folder : X509_get_default_cert_dir()};
    }
  };

  static X509_STORE* parse(const Places& places) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    X509_STORE_load_file(store, places.bundle.c_str());
    X509_STORE_load_path(store, places.folder.c_str());
    ERR_clear_error();  // a missing folder or a duplicate certificate is not a failure
    return store;
  }

  // Under the lock.
  void finish(X509_STORE* store) {
    store_ = store;
    state_ = State::ready;
    parsed_.notify_all();
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable parsed_;
  State state_ = State::idle;
  X509_STORE* store_ = nullptr;
};

SystemAuthorities& systemAuthorities() {
  static SystemAuthorities authorities;
  return authorities;
}

}  // namespace

std::shared_ptr<const TrustStore> TrustStore::system() {
  static const std::shared_ptr<const TrustStore> store(new TrustStore());
  return store;
}

void TrustStore::prepareSystemAuthorities() {
  try {
    systemAuthorities().prepareInBackground();
  } catch (const std::exception&) {
    // libcurl cannot be initialised: the first request reports it.
  }
}

std::shared_ptr<const TrustStore> TrustStore::systemAnd(const std::filesystem::path& pemFile) {
  return withCertificatesOf(pemFile);
}

std::shared_ptr<const TrustStore> TrustStore::only(const std::filesystem::path& pemFile) {
  std::shared_ptr<TrustStore> store = withCertificatesOf(pemFile);
  store->includesSystem_ = false;
  return store;
}

std::shared_ptr<TrustStore> TrustStore::withCertificatesOf(const std::filesystem::path& pemFile) {
  std::shared_ptr<TrustStore> store(new TrustStore());
  std::FILE* file = std::fopen(pemFile.c_str(), "rbe");
  if (file == nullptr) throw std::runtime_error("cannot read the certificate file");
  while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    store->extraCertificates_.push_back(certificate);
  }
  std::fclose(file);
  ERR_clear_error();
  if (store->extraCertificates_.empty()) throw std::runtime_error("no certificate in the certificate file");
  return store;
}

TrustStore::~TrustStore() {
  for (void* certificate : extraCertificates_) X509_free(static_cast<X509*>(certificate));
  // The system's own store belongs to the process.
  if (store_ != nullptr && !extraCertificates_.empty()) X509_STORE_free(static_cast<X509_STORE*>(store_));
}

void* TrustStore::store() const {
  std::call_once(built_, [this] {
    X509_STORE* system = includesSystem_ ? systemAuthorities().store() : nullptr;
    if (extraCertificates_.empty()) {
      store_ = system;
      return;
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return;
    if (system != nullptr) {
      // The system's certificates are shared, not parsed again; its hashed folder is looked up lazily.
      // Locked: a lookup in the hashed folder adds what it finds to the system's store meanwhile.
      X509_STORE_lock(system);
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
          X509_STORE_add_cert(store, certificate);
      }
      X509_STORE_unlock(system);
      const char* folder = std::getenv(X509_get_default_cert_dir_env());
      X509_STORE_load_path(store, folder != nullptr ? folder : X509_get_default_cert_dir());
    }
    for (void* certificate : extraCertificates_) X509_STORE_add_cert(store, static_cast<X509*>(certificate));
    ERR_clear_error();  // a missing folder or a duplicate certificate is not a failure
    store_ = store;
  });
  return store_;
}

void TrustStore::installInto(void* sslContext) const {
  if (void* shared = store())
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(shared));
}

struct CurlTransfer::Private {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;
  Duration idleTimeout{};
  std::shared_ptr<const TrustStore> trustStore;             // used by the TLS handshake
  std::vector<std::pair<std::string, std::string>> fields;  // of the head being received
};

CurlTransfer::CurlTransfer() : p_(std::make_unique<Private>()) {}

CurlTransfer::~CurlTransfer() {
  bool mustClose = false;
  {
    std::lock_guard lock(mutex_);
    mustClose = !closed_;
    closed_ = true;
  }
  if (mustClose) closeConnection();
  // A body may hold tokens or a key (an account's answers), a request body a token or a code.
  wipeSecret(buffer_);
  wipeSecret(p_->body);
}

std::shared_ptr<CurlTransfer> CurlTransfer::start(const HTTPRequest& request,
                                                  const CurlTransferSettings& settings) {
  using Code = HTTPTransportError::Code;
  initializeCurlOnce();

  if (!isToken(request.method)) throw HTTPTransportError(Code::invalidRequest);
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name) || !isSafeFieldValue(value)) throw HTTPTransportError(Code::invalidRequest);
  }
  if (!isSafeURLText(request.url)) throw HTTPTransportError(Code::unsupportedURL);
  {
    CURLU* parsed = curl_url();
    char* scheme = nullptr;
    bool ok = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    std::string schemeText = ok ? lowercased(scheme) : std::string();
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (!ok || (schemeText != "https" && schemeText != "http"))
      throw HTTPTransportError(Code::unsupportedURL);
  }

  std::shared_ptr<CurlTransfer> transfer(new CurlTransfer());
  Private& p = *transfer->p_;
  p.url = request.url;
  p.body = request.body;
  p.idleTimeout = settings.idleTimeout;
  if (request.timeoutInterval && *request.timeoutInterval > Duration::zero()) {
    p.idleTimeout = std::min(p.idleTimeout, *request.timeoutInterval);
  }
  p.trustStore = settings.trustStore ? settings.trustStore : TrustStore::system();
  if (settings.byteLimit) {
    transfer->byteLimit_ = static_cast<std::uint64_t>(std::max<std::int64_t>(*settings.byteLimit, 0));
  }
  p.easy = curl_easy_init();
  p.multi = curl_multi_init();
  if (p.easy == nullptr || p.multi == nullptr) throw std::runtime_error("libcurl handle unavailable");

  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is libcurl's way to send a field with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    p.headers = curl_slist_append(p.headers, line.c_str());
    wipeSecret(line);  // it may carry the credential
  }
  // No "Expect: 100-continue" round trip, and no form content type that libcurl would make up.
  if (!request.headers.contains("Expect")) p.headers = curl_slist_append(p.headers, "Expect:");
  if (!request.headers.contains("Content-Type")) p.headers = curl_slist_append(p.headers, "Content-Type:");
  // No compression is offered and none is decoded: a few kilobytes of compressed body can expand to
  // gigabytes inside one network read, long before any bound sees them. The answers are small text,
  // so the saving would be slight; a server that compresses anyway hands over bytes that do not parse.
  if (!request.headers.contains("Accept-Encoding"))
    p.headers = curl_slist_append(p.headers, "Accept-Encoding: identity");

  CURL* easy = p.easy;
  auto milliseconds = [](Duration d) {
    return static_cast<long>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  };
  curl_easy_setopt(easy, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExecSocket);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are refused: the 3xx answer itself is the response.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // No cookie engine, no .netrc credentials, nothing cached: libcurl keeps none of them unless asked.
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // HTTP/1.1 only, never HTTP/2 (libcurl's default with a server that offers it by ALPN): nghttp2
  // copies header fields and body frames into buffers of its own from plain malloc and frees them
  // unwiped, out of reach of the wiping allocator, and every transfer here carries a key, a token or
  // both. At one request per translation the protocol's gains are nil.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Verification runs against the shared store, so libcurl need not parse the system bundle itself.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &installTrustStore);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(p.trustStore.get()));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(settings.resourceTimeout));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(p.idleTimeout));
  if (!request.headers.contains("User-Agent")) curl_easy_setopt(easy, CURLOPT_USERAGENT, "Glossweave");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, p.headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  if (request.method == "GET" && p.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, p.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_multi_add_handle(p.multi, easy);
  return transfer;
}

void CurlTransfer::closeConnection() {
  // Only ever run by the one thread that set closed_, with nobody driving.
  if (p_->multi != nullptr && p_->easy != nullptr) curl_multi_remove_handle(p_->multi, p_->easy);
  if (p_->easy != nullptr) curl_easy_cleanup(p_->easy);
  if (p_->multi != nullptr) curl_multi_cleanup(p_->multi);
  if (p_->headers != nullptr) {
    // The list holds the credential in clear text.
    for (curl_slist* item = p_->headers; item != nullptr; item = item->next)
      if (item->data != nullptr) wipeSecret(item->data, std::strlen(item->data));
    curl_slist_free_all(p_->headers);
  }
  p_->easy = nullptr;
  p_->multi = nullptr;
  p_->headers = nullptr;
}

void CurlTransfer::cancel() {
  bool mustClose = false;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    if (driving_) {
      // The driver closes the connection when it stops; the multi handle stays valid until then
      // because closing needs this lock.
      curl_multi_wakeup(p_->multi);
    } else if (!closed_) {
      closed_ = true;
      mustClose = true;
    }
  }
  driverDone_.notify_all();
  if (mustClose) closeConnection();
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto& transfer = *static_cast<CurlTransfer*>(self);
  try {
    return transfer.receiveHeaderLine(std::string_view(data, size * count));
  } catch (...) {
    transfer.noteFailure(std::current_exception());
    return 0;  // stops the exchange
  }
}

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto& transfer = *static_cast<CurlTransfer*>(self);
  try {
    return transfer.receiveBody(std::string_view(data, size * count));
  } catch (...) {
    transfer.noteFailure(std::current_exception());
    return 0;  // stops the exchange
  }
}

void CurlTransfer::noteFailure(std::exception_ptr failure) {
  try {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  } catch (...) {
    // The lock itself failed; the exchange still stops, with libcurl's own error.
  }
}

std::size_t CurlTransfer::receiveHeaderLine(std::string_view line) {
  const std::size_t consumed = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  std::lock_guard lock(mutex_);
  lastActivity_ = Clock::now();
  if (cancelled_ || failure_) return 0;
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx one): start over.
    head_ = HTTPResponse();
    p_->fields.clear();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view status = line.substr(space + 1, 3);
      std::from_chars(status.data(), status.data() + status.size(), head_.statusCode);
    }
  } else if (line.empty()) {
    if (head_.statusCode >= 200 && !headComplete_) completeHead();
  } else if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!p_->fields.empty()) {
      std::string& value = p_->fields.back().second;
      value.push_back(' ');
      value.append(trimmedField(line));
    }
  } else {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      p_->fields.emplace_back(std::string(trimmedField(line.substr(0, colon))),
                              std::string(trimmedField(line.substr(colon + 1))));
    }
  }
  return consumed;
}

void CurlTransfer::completeHead() {
  char* effectiveURL = nullptr;
  curl_easy_getinfo(p_->easy, CURLINFO_EFFECTIVE_URL, &effectiveURL);
  head_.url = effectiveURL != nullptr ? effectiveURL : p_->url;
  for (auto& [name, value] : p_->fields) head_.headers.add(std::move(name), std::move(value));
  p_->fields.clear();
  head_.expectedContentLength = -1;
  auto length = head_.headers.value("Content-Length");
  if (length && !head_.headers.contains("Transfer-Encoding")) {
    std::int64_t value = -1;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error == std::errc() && end == length->data() + length->size() && value >= 0) {
      head_.expectedContentLength = value;
    }
  }
  headComplete_ = true;
}

std::size_t CurlTransfer::receiveBody(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || failure_) return 0;  // aborts the exchange
  lastActivity_ = Clock::now();
  // libcurl hands over body bytes only after the head's blank line.
  if (!headComplete_) completeHead();
  // A whole chunk already waits for the reader: the driver should return now instead of draining a
  // burst first. libcurl keeps these bytes and hands them over again when the transfer resumes, and
  // the socket keeps the rest, so a reader gets a line as soon as it has arrived. Inside a burst the
  // reader may let a little more gather first (see readAhead_).
  std::string_view unread = std::string_view(buffer_).substr(readOffset_);
  if (unread.size() >= readAhead_ &&
      findChunkBoundary(unread, false, std::nullopt).kind == ChunkBoundary::Kind::chunk) {
    paused_ = true;
    ++pauses_;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (byteLimit_ && receivedBytes_ + bytes.size() > *byteLimit_) {
    // Past the bound: keep the first byte over it (the reader's budget check then fails exactly
    // there, after the lines within the bound) and stop the exchange at once.
    std::uint64_t room = *byteLimit_ + 1 - std::min(receivedBytes_, *byteLimit_);
    appendWipingOutgrown(
        buffer_, bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()))));
    receivedBytes_ = *byteLimit_ + 1;
    failure_ = std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::invalidResponse));
    return 0;
  }
  receivedBytes_ += bytes.size();
  // Body bytes may be secret (an account's answers): no outgrown buffer is freed unwiped.
  appendWipingOutgrown(buffer_, bytes);
  return bytes.size();
}

template <typename Predicate>
void CurlTransfer::driveUntil(std::unique_lock<std::mutex>& lock, Predicate ready) {
  while (true) {
    if (cancelled_ || finished_ || ready()) return;
    if (driving_) {
      ++waiting_;
      driverDone_.wait(lock);
      --waiting_;
      continue;
    }
    driving_ = true;
    lastActivity_ = Clock::now();
    CURLM* multi = p_->multi;
    const bool resume = std::exchange(paused_, false);
    // Resuming a pause means a burst is still being read: each such drive may read ahead twice as far
    // as the one before (up to kLongestReadAhead), so a long burst costs a few dozen returns to the
    // reader instead of one per network read. A drive that finds the transfer not paused starts from
    // nothing again, so the first line after a quiet spell always comes out at once.
    readAhead_ = resume ? std::min(std::max(readAhead_ * 2, kShortestReadAhead), kLongestReadAhead) : 0;
    std::uint64_t received = receivedBytes_;
    lock.unlock();
    // Resuming hands the bytes kept at the pause to the body callback, which takes the lock itself.
    if (resume) curl_easy_pause(p_->easy, CURLPAUSE_CONT);

    while (true) {
      int running = 0;
      curl_multi_perform(multi, &running);
      std::optional<CURLcode> result;
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }

      lock.lock();
      // A reader waiting while another thread drives may now have its line. Woken once per round of
      // reading (everything the socket held), not once per piece libcurl hands over, so that a burst
      // costs the reader a few wake-ups instead of one per TLS record.
      if (waiting_ > 0 && receivedBytes_ != received) driverDone_.notify_all();
      received = receivedBytes_;
      bool stop = false;
      if (result) {
        finished_ = true;
        // A failure a callback noted (the bound, or an exception inside it) is kept: libcurl only
        // reports it as its own write error.
        if (!failure_ && *result != CURLE_OK) {
          failure_ = std::make_exception_ptr(HTTPTransportError(errorCode(*result)));
        } else if (!failure_ && !headComplete_) {
          // The connection ended before the head's blank line: whatever arrived is not a head.
          failure_ =
              std::make_exception_ptr(HTTPTransportError(HTTPTransportError::Code::networkConnectionLost));
        }
        stop = true;
      }
      stop = stop || cancelled_ || ready();
      auto idle = Clock::now() - lastActivity_;
      if (!stop && idle >= p_->idleTimeout) {
        finished_ = true;
        failure_ = std::make_exception_ptr(HTTPTransportError(HTTPTransportError::Code::timedOut));
        stop = true;
      }
      auto wait = std::min<Duration>(p_->idleTimeout - idle, kLongestPoll);
      lock.unlock();
      if (stop) break;
      curl_multi_poll(multi, nullptr, 0,
                      static_cast<int>(std::max<std::int64_t>(
                          1, std::chrono::ceil<std::chrono::milliseconds>(wait).count())),
                      nullptr);
    }

    lock.lock();
    driving_ = false;
    if ((cancelled_ || finished_) && !closed_) {
      closed_ = true;
      lock.unlock();
      closeConnection();
      lock.lock();
    }
    driverDone_.notify_all();
  }
}

HTTPResponse CurlTransfer::waitForHead() {
  std::unique_lock lock(mutex_);
  driveUntil(lock, [this] { return headComplete_; });
  if (cancelled_) throw CancelledError();
  if (headComplete_) return head_;
  if (failure_) std::rethrow_exception(failure_);
  throw HTTPTransportError(HTTPTransportError::Code::badServerResponse);
}

HTTPBodySource::Read CurlTransfer::takeChunks(std::optional<std::int64_t> remaining, std::size_t batchBytes) {
  if (cancelled_) throw CancelledError();
  const std::string_view available = std::string_view(buffer_).substr(readOffset_);
  const bool bodyEnded = finished_ && !failure_;
  // The whole chunks that fit the batch; the end, a wait or the budget's end after them goes out at
  // the next read. The first chunk decides what the reader gets: a failure or a wait only when there
  // is none.
  const std::size_t length = findBatchLength(available, bodyEnded, remaining, batchBytes);
  if (length == 0) {
    ChunkBoundary boundary = findChunkBoundary(available, bodyEnded, remaining);
    switch (boundary.kind) {
      case ChunkBoundary::Kind::overBudget:
        throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
      case ChunkBoundary::Kind::pending:
        if (finished_ && failure_) std::rethrow_exception(failure_);
        return {Read::Kind::pending, {}};
      case ChunkBoundary::Kind::chunk:
        return {Read::Kind::end, {}};
    }
  }
  Read read{Read::Kind::chunk, std::string(available.substr(0, length))};
  readOffset_ += length;
  // Bytes handed out are wiped from the buffer (they may be secret), not merely dropped.
  if (readOffset_ == buffer_.size()) {
    wipeSecret(buffer_.data(), buffer_.size());
    buffer_.clear();
    readOffset_ = 0;
  } else if (readOffset_ >= kCompactionThreshold && readOffset_ * 2 >= buffer_.size()) {
    const std::size_t before = buffer_.size();
    buffer_.erase(0, readOffset_);
    wipeSecret(buffer_.data() + buffer_.size(), before - buffer_.size());
    readOffset_ = 0;
  }
  return read;
}

std::size_t CurlTransfer::bufferedBytes() {
  std::lock_guard lock(mutex_);
  return buffer_.size() - readOffset_;
}

HTTPBodySource::Read CurlTransfer::tryReadChunks(std::optional<std::int64_t> remaining,
                                                 std::size_t batchBytes) {
  std::unique_lock lock(mutex_);
  Read read = takeChunks(remaining, batchBytes);
  const bool readOn = shouldReadOn();
  lock.unlock();
  if (readOn) startReadingAhead();
  return read;
}

bool CurlTransfer::shouldReadOn() {
  // A burst is still coming in and the reader has worked through half of what was read ahead: read
  // on in the background, so the socket is not idle while the reader works through the rest.
  if (!paused_ || readingAhead_ || cancelled_ || finished_ || buffer_.size() - readOffset_ > readAhead_ / 2)
    return false;
  readingAhead_ = true;
  return true;
}

std::optional<std::string> CurlTransfer::readChunks(std::optional<std::int64_t> remaining,
                                                    std::size_t batchBytes) {
  std::unique_lock lock(mutex_);
  driveUntil(lock, [&] {
    std::string_view available = std::string_view(buffer_).substr(readOffset_);
    return findChunkBoundary(available, false, remaining).kind != ChunkBoundary::Kind::pending;
  });
  Read read = takeChunks(remaining, batchBytes);
  const bool readOn = shouldReadOn();
  lock.unlock();
  if (readOn) startReadingAhead();
  if (read.kind == Read::Kind::chunk) return std::move(read.bytes);
  if (read.kind == Read::Kind::end) return std::nullopt;
  // Pending only when the exchange neither ended nor was cancelled, which driveUntil rules out.
  throw HTTPTransportError(HTTPTransportError::Code::unknown);
}

void CurlTransfer::startReadingAhead() {
  std::weak_ptr<CurlTransfer> weak = weak_from_this();
  auto job = [weak] {
    std::shared_ptr<CurlTransfer> self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->mutex_);
    // Until the body callback pauses again (the read-ahead bound is reached) or the exchange ends.
    const std::uint64_t pauses = self->pauses_;
    self->driveUntil(lock, [&] { return self->pauses_ != pauses; });
    self->readingAhead_ = false;
  };
  try {
    WorkerPool::shared().submit(std::move(job));
  } catch (...) {
    std::lock_guard lock(mutex_);
    readingAhead_ = false;  // the reader drives when it next needs bytes
  }
}

}  // namespace glossweave
