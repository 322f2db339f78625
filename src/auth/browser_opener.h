#pragma once

// Opening a sign-in or key-exchange page in the user's browser.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/task.h"

namespace glossweave {

// The platform's "open this address in the browser". Returns once the request has been handed
// over; it does not wait for the browser.
class URLOpening {
 public:
  virtual ~URLOpening() = default;
  // Throws BrowserOpenError when the address is refused or the browser cannot be started.
  virtual void open(const std::string& url) = 0;
  // As open(), and calls `failed` once, from any thread, when the opener ends soon after saying that it
  // could not show the page. Without a way to tell, nothing is reported later.
  virtual void openWatched(const std::string& url, std::function<void()> failed) {
    (void)failed;
    open(url);
  }
};

class BrowserOpenError : public std::exception {
 public:
  explicit BrowserOpenError(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

// Where an address comes from decides which schemes it may use.
enum class LinkKind {
  // Web pages: sign-in and key-exchange pages, a service's usage or key page. https only.
  web,
  // The support contact: https, or one plain mail address.
  contact,
};

// The one rule for addresses handed to the desktop's opener: an absolute https address with a host
// and no user name or password, free of spaces and control characters; for `contact` also
// "mailto:" (any letter case) with exactly one address and nothing else (no headers, body or
// attachments).
bool isOpenableLink(std::string_view url, LinkKind kind);

// isOpenableLink for a web page.
bool isOpenableBrowserURL(std::string_view url);

// Opens addresses with `xdg-open`, started directly with an argument vector (never through a shell)
// and only for addresses that pass isOpenableLink for a contact (the widest kind; each caller checks
// its own kind first). The child inherits standard input, output and error and no other descriptor
// of this process. It is reaped in the background.
class XdgURLOpener : public URLOpening {
 public:
  // `program` is looked up in PATH when it holds no slash; tests pass a script of their own.
  explicit XdgURLOpener(std::string program = "xdg-open");
  void open(const std::string& url) override;
  // A failure is the opener's exit with a status other than 0 within kVerdictTime of its start (it finds
  // no browser, or the browser it starts fails at once). An opener still running then has shown the page.
  void openWatched(const std::string& url, std::function<void()> failed) override;
  static constexpr std::chrono::seconds kVerdictTime{15};

 private:
  std::string program_;
};

// What the sign-in and the key exchange call to show a page: opens the URL and returns once the
// request is handed over. May be called from any executor.
using OpenURLFunction = std::function<Task<void>(std::string url)>;

// An OpenURLFunction over an opener. BrowserOpenError passes through to the caller.
OpenURLFunction makeOpenURLFunction(std::shared_ptr<URLOpening> opener);

}  // namespace glossweave
