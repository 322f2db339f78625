#include "selection/selection_route.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "core/translation/translation_policy.h"

namespace glossweave {

namespace {

// The text with white space (ASCII's and the no-break space) and the object replacement character
// (a page's tree puts one where an image or a link's child stands) left out.
std::string comparable(std::string_view text) {
  constexpr std::string_view noBreakSpace = "\xC2\xA0";
  constexpr std::string_view objectReplacement = "\xEF\xBF\xBC";
  std::string result;
  result.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with(noBreakSpace)) {
      at += noBreakSpace.size();
      continue;
    }
    if (rest.starts_with(objectReplacement)) {
      at += objectReplacement.size();
      continue;
    }
    const char c = text[at++];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    result.push_back(c);
  }
  return result;
}

// vim.gtk3, vim.basic: by the name before the variant.
bool isViStyleEditor(std::string_view programName) {
  std::string name = ascii::lowercased(programName.substr(programName.rfind('/') + 1));
  name = name.substr(0, name.find('.'));
  constexpr std::array<std::string_view, 10> viStyle{"vi",   "vim",   "gvim", "nvim",    "nvim-qt",
                                                     "view", "gview", "evim", "neovide", "vimx"};
  return std::find(viStyle.begin(), viStyle.end(), name) != viStyle.end();
}

}  // namespace

OfferedOwner offeredOwnerOf(std::string_view programName, bool terminal,
                            const std::function<bool(std::string_view)>& loads) {
  if (terminal) return OfferedOwner::terminal;
  if (isViStyleEditor(programName)) return OfferedOwner::retakesAtTheEnd;
  if (loads && loads("libtk8")) return OfferedOwner::servesCurrent;
  return OfferedOwner::retakes;
}

bool offeredTakeIsCurrent(std::optional<double> takenAt, const PressesIn& presses, OfferedOwner owner) {
  if (owner == OfferedOwner::servesCurrent) return true;
  if (!takenAt || owner == OfferedOwner::retakesAtTheEnd) return false;
  // A press after the take that did not take it again ended the selection it made. The take that a
  // press made carries that press's time stamp or a later one.
  if (presses.last && *presses.last > *takenAt) return false;
  if (owner == OfferedOwner::terminal) return presses.last && presses.lastByPointer;
  return true;
}

bool offeredSelectionIsCurrent(const ObservedOffer& observed) {
  return observed.takeCurrent && !observed.treeShown;
}

bool carriesFiles(const std::vector<std::string>& types) {
  return std::any_of(types.begin(), types.end(), [](const std::string& type) {
    return type == "text/uri-list" || type == "x-special/gnome-copied-files";
  });
}

bool offeredCarriesTreeText(std::string_view offered, std::string_view tree) {
  const std::string a = comparable(offered);
  return !a.empty() && a == comparable(tree);
}

bool copyKeyIsNotCopyIn(std::string_view programName) {
  const std::string name = ascii::lowercased(programName.substr(programName.rfind('/') + 1));
  if (name.starts_with("emacs") || name.starts_with("xemacs")) return true;
  return isViStyleEditor(programName);
}

bool copyKeyCopiesIn(std::string_view programName) {
  const std::string name = ascii::lowercased(programName.substr(programName.rfind('/') + 1));
  constexpr std::array<std::string_view, 7> browsers{
      "chromium", "chromium-browser", "chrome", "google-chrome", "firefox", "firefox-esr", "firefox-bin"};
  return std::find(browsers.begin(), browsers.end(), name) != browsers.end();
}

bool offeredSelectionKeepsSecretsOut(std::string_view programName, bool terminal,
                                     const std::function<bool(std::string_view)>& loads) {
  if (copyKeyCopiesIn(programName)) return false;
  if (terminal || copyKeyIsNotCopyIn(programName)) return true;
  if (!loads) return false;
  // Qt offers nothing from a password field, Tk the characters it shows in their place, Swing
  // nothing (a password field keeps its text off the selection), and so does LibreOffice through
  // each of its desktop plugins (`libvclplug_`: its own widgets and GTK's alike). GTK is not among
  // them: browsers load it for their windows.
  constexpr std::array<std::string_view, 5> toolkits{"libQt5Gui", "libQt6Gui", "libtk8", "libawt_xawt",
                                                     "libvclplug_"};
  return std::any_of(toolkits.begin(), toolkits.end(),
                     [&loads](std::string_view library) { return loads(library); });
}

SelectionRoute routeFor(const SelectionSourceFacts& facts) {
  const auto& offered = facts.offered;
  // A file manager offering its selected files offers no text.
  if (offered && carriesFiles(offered->types)) return SelectionRoute::noSelection;
  const bool offersText = offered && offered->text && !offered->text->empty();
  // It owns the offered selection and did not answer: what it offers cannot be told.
  const bool silent = offered && !offered->answered;
  // A terminal's selection is what it offers, where the user's own selection took it; Ctrl+C there
  // would interrupt the user's job.
  if (facts.terminal) {
    if (!facts.observed.takeCurrent) return SelectionRoute::noSelection;
    if (offersText) return SelectionRoute::offered;
    return silent ? SelectionRoute::unanswered : SelectionRoute::noSelection;
  }
  // A tree that did not answer at the click shows what the light last heard of it: a selection in a
  // focused text, its text unknown.
  std::optional<TreeSelection> tree = facts.tree;
  if (!tree && facts.treeUnanswered && facts.observed.treeSelected) tree = TreeSelection{true, std::nullopt};
  if (tree) {
    // The tree shows a selection now: the offered one is current only while it carries that text
    // (toolkits keep offering an older one). Where the tree's text could not be read, taking the
    // offered selection while in front tells. A text past the translation's limit (which the tree
    // may not give whole) is refused as too long without a keystroke where its take is current; an
    // older long one says nothing of the selection shown now.
    if (offersText) {
      const bool tooLong =
          offered->text->size() > TranslationPolicy::kMaximumSourceBytes && facts.observed.takeCurrent;
      // A page's tree stands an object character for each child holding text (a paragraph, a link):
      // such a text cannot be compared, and it is as if it could not be read.
      const bool comparableText = tree->text && tree->text->find("\xEF\xBF\xBC") == std::string::npos &&
                                  !comparable(*tree->text).empty();
      const bool carries =
          comparableText ? offeredCarriesTreeText(*offered->text, *tree->text) : facts.observed.takeCurrent;
      if (carries || tooLong) return SelectionRoute::offered;
    }
    const bool copyKnown = tree->textElement && !facts.copyKeyIsNotCopy;
    if (copyKnown) return SelectionRoute::copy;
    return silent ? SelectionRoute::unanswered : SelectionRoute::unsupported;
  }
  // The tree shows none: the offered selection is current only by a take no press ended, and read
  // only where nothing protected can be in it.
  if (offeredSelectionIsCurrent(facts.observed) && !facts.protectionUnknown) {
    if (offersText) return SelectionRoute::offered;
    if (silent) return SelectionRoute::unanswered;
  }
  // Where the offered selection cannot be trusted and the tree has shown nothing of the source, Ctrl+C
  // tells where it is known to copy the selection (a browser copies nothing from a password field).
  if (facts.copyKeyCopies && !facts.observed.treeShown) return SelectionRoute::copy;
  return SelectionRoute::noSelection;
}

std::string_view rawValue(SelectionRoute route) {
  switch (route) {
    case SelectionRoute::offered:
      return "offered";
    case SelectionRoute::copy:
      return "copy";
    case SelectionRoute::noSelection:
      return "noSelection";
    case SelectionRoute::unsupported:
      return "unsupported";
    case SelectionRoute::unanswered:
      return "unanswered";
  }
  return "unknown";
}

}  // namespace glossweave
