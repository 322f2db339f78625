#include "auth/browser_opener.h"

#include <sys/wait.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/child_process.h"
#include "base/url.h"

namespace glossweave {

namespace {

bool hasSpaceOrControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// mailto:local@domain, one address, without query (no prefilled headers or body).
bool isPlainMailto(std::string_view url) {
  constexpr std::string_view kScheme = "mailto:";
  if (url.size() <= kScheme.size() || hasSpaceOrControl(url)) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (ascii::toLower(url[i]) != kScheme[i]) return false;
  }
  const std::string_view address = url.substr(kScheme.size());
  const std::size_t at = address.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
         address.find_first_of("@?#,;/\\", at + 1) == std::string_view::npos &&
         address.substr(0, at).find_first_of("?#,;/\\") == std::string_view::npos;
}

}  // namespace

bool isOpenableLink(std::string_view url, LinkKind kind) {
  if (kind == LinkKind::contact && isPlainMailto(url)) return true;
  const auto parts = parseURL(url);
  // parseURL already refuses spaces and control characters.
  return parts && parts->scheme == "https" && url.starts_with("https://") && !parts->host.empty() &&
         !parts->user && !parts->password;
}

bool isOpenableBrowserURL(std::string_view url) {
  return isOpenableLink(url, LinkKind::web);
}

XdgURLOpener::XdgURLOpener(std::string program) : program_(std::move(program)) {}

void XdgURLOpener::open(const std::string& url) {
  openWatched(url, {});
}

void XdgURLOpener::openWatched(const std::string& url, std::function<void()> failed) {
  if (!isOpenableLink(url, LinkKind::contact)) throw BrowserOpenError("refused address");
  std::function<void(int)> onExit;
  if (failed) {
    const auto started = std::chrono::steady_clock::now();
    onExit = [failed = std::move(failed), started](int status) {
      const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!succeeded && std::chrono::steady_clock::now() - started < kVerdictTime) failed();
    };
  }
  // The opener may live as long as the browser it starts, so it gets standard input, output and
  // error and nothing else: a descriptor of ours it kept (the callback server's listening socket, a
  // connection, a pipe opened by a library without close-on-exec) would outlive us in the browser.
  if (auto started = spawnDetached(program_, {url}, std::move(onExit)); !started)
    throw BrowserOpenError("cannot start the opener: " + started.error());
}

namespace {
// A free coroutine, so that its frame owns what it uses (a capturing lambda's state would not be).
Task<void> openWith(std::shared_ptr<URLOpening> opener, std::string url) {
  opener->open(url);
  co_return;
}
}  // namespace

OpenURLFunction makeOpenURLFunction(std::shared_ptr<URLOpening> opener) {
  return [opener = std::move(opener)](std::string url) { return openWith(opener, std::move(url)); };
}

}  // namespace glossweave
