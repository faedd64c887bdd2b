#include "platform/desktop/thunar_actions.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace velloran::desktop {
namespace {

const char* const kFileTypes[] = {"audio-files", "image-files", "other-files", "text-files", "video-files"};

std::string EscapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Written as references so that no reader's line-end handling can change them.
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

// What an action says, as far as we write it: the text of its icon, name, command and patterns
// and the set of kinds it applies to. Elements Thunar adds of its own (submenu, range ...) do not
// count.
std::string Meaning(const std::map<std::string, std::string>& children) {
  std::string out;
  for (const char* key : {"icon", "name", "unique-id", "command", "patterns"}) {
    const auto it = children.find(key);
    out += std::string(key) + "=" + (it == children.end() ? std::string("-") : it->second) + "\n";
  }
  for (const char* key : {"directories", "audio-files", "image-files", "other-files", "text-files", "video-files"})
    if (children.count(key)) out += std::string(key) + "\n";
  return out;
}

std::string MeaningOf(const ThunarAction& action) {
  std::map<std::string, std::string> children = {{"icon", "velloran"},      {"name", action.name},
                                                 {"unique-id", action.uniqueId}, {"command", action.command},
                                                 {"patterns", "*"}};
  if (action.folders) {
    children["directories"];
  } else {
    for (const char* type : kFileTypes) children[type];
  }
  return Meaning(children);
}

// Thunar's own layout, so that a file it saves again looks the same.
std::string ActionText(const ThunarAction& action) {
  std::string text = "<action>\n\t<icon>velloran</icon>\n\t<name>" + EscapeXml(action.name) +
                     "</name>\n\t<unique-id>" + EscapeXml(action.uniqueId) + "</unique-id>\n\t<command>" +
                     EscapeXml(action.command) + "</command>\n\t<description></description>\n\t<patterns>*</patterns>\n";
  if (action.folders) {
    text += "\t<directories/>\n";
  } else {
    for (const char* type : kFileTypes) text += std::string("\t<") + type + "/>\n";
  }
  return text + "</action>\n";
}

struct ScannedAction {
  std::size_t start = 0, end = 0;
  std::map<std::string, std::string> children;
};

struct Scan {
  const std::string* text = nullptr;
  int depth = 0;
  bool rootIsActions = false;
  bool broken = false;
  std::size_t rootClose = std::string::npos;  // offset of "</actions>"
  std::vector<ScannedAction> actions;
  bool inAction = false;
  std::string child;  // the depth-3 element whose text is being read
};

Scan* ScanOf(void* ctx) { return static_cast<Scan*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// Where the parser stands in the original bytes; the '<' of the tag just read is the last one before
// it (no attribute value may hold a '<').
std::size_t TagStart(void* ctx, Scan* scan) {
  const long consumed = xmlByteConsumed(static_cast<xmlParserCtxtPtr>(ctx));
  if (consumed <= 0 || static_cast<std::size_t>(consumed) > scan->text->size()) {
    scan->broken = true;
    return 0;
  }
  const std::size_t at = scan->text->rfind('<', static_cast<std::size_t>(consumed) - 1);
  if (at == std::string::npos) scan->broken = true;
  return at == std::string::npos ? 0 : at;
}

void OnStart(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
             const xmlChar**) {
  Scan* scan = ScanOf(ctx);
  const std::string name = reinterpret_cast<const char*>(localname);
  ++scan->depth;
  if (scan->depth == 1) scan->rootIsActions = name == "actions";
  if (scan->depth == 2 && name == "action") {
    scan->inAction = true;
    scan->actions.emplace_back();
    scan->actions.back().start = TagStart(ctx, scan);
  }
  if (scan->depth == 3 && scan->inAction) {
    scan->child = name;
    scan->actions.back().children[name];
  }
}

void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Scan* scan = ScanOf(ctx);
  if (scan->depth == 3) scan->child.clear();
  if (scan->depth == 2 && scan->inAction) {
    const std::size_t tag = TagStart(ctx, scan);
    const std::size_t close = scan->text->find('>', tag);
    if (close == std::string::npos) scan->broken = true;
    scan->actions.back().end = close == std::string::npos ? 0 : close + 1;
    scan->inAction = false;
  }
  if (scan->depth == 1) scan->rootClose = TagStart(ctx, scan);
  --scan->depth;
}

void OnText(void* ctx, const xmlChar* ch, int len) {
  Scan* scan = ScanOf(ctx);
  if (scan->inAction && scan->depth == 3 && !scan->child.empty())
    scan->actions.back().children[scan->child].append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

bool DeclaresOtherEncoding(const std::string& text) {
  if (text.compare(0, 5, "<?xml") != 0) return false;
  std::string decl = text.substr(0, text.find("?>"));
  std::transform(decl.begin(), decl.end(), decl.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = decl.find("encoding");
  return at != std::string::npos && decl.find("utf-8", at) == std::string::npos;
}

std::optional<Scan> ScanActions(const std::string& text) {
  if (DeclaresOtherEncoding(text) || text.size() > 64 * 1024 * 1024) return std::nullopt;
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStart;
  sax.endElementNs = OnEnd;
  sax.characters = OnText;
  sax.cdataBlock = OnText;
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
  if (!ctxt) return std::nullopt;
  Scan scan;
  scan.text = &text;
  xmlSAXHandlerPtr old = ctxt->sax;
  ctxt->sax = &sax;
  ctxt->_private = &scan;
  ctxt->userData = ctxt;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlParseDocument(ctxt);
  const bool ok = ctxt->wellFormed != 0;
  ctxt->sax = old;
  xmlFreeParserCtxt(ctxt);
  if (!ok || scan.broken || !scan.rootIsActions || scan.rootClose == std::string::npos) return std::nullopt;
  return scan;
}

// The start of the line at offset when only blanks stand before it on that line, else offset.
std::size_t LineStart(const std::string& text, std::size_t offset) {
  std::size_t at = offset;
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at == 0 || text[at - 1] == '\n' ? at : offset;
}

}  // namespace

std::string EmptyThunarActions() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n"; }

std::optional<std::string> MergeThunarActions(const std::string& original, const std::vector<std::string>& ownIds,
                                              const std::vector<ThunarAction>& wanted) {
  const auto scan = ScanActions(original);
  if (!scan) return std::nullopt;
  auto isOwn = [&](const ScannedAction& a) {
    const auto id = a.children.find("unique-id");
    return id != a.children.end() && std::find(ownIds.begin(), ownIds.end(), id->second) != ownIds.end();
  };

  // Nothing to do when each wanted action stands there exactly once, saying the same, and no other
  // of ours does.
  std::vector<int> seen(wanted.size(), 0);
  std::size_t ownCount = 0;
  for (const ScannedAction& a : scan->actions) {
    if (!isOwn(a)) continue;
    ++ownCount;
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (Meaning(a.children) == MeaningOf(wanted[i])) ++seen[i];
  }
  if (ownCount == wanted.size() && std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }))
    return original;

  std::string merged;
  std::size_t pos = 0;
  for (const ScannedAction& a : scan->actions) {
    if (!isOwn(a)) continue;
    std::size_t start = LineStart(original, a.start), end = a.end;
    const bool wholeLine = start == 0 || original[start - 1] == '\n';
    if (wholeLine && end < original.size() && original[end] == '\n') ++end;
    merged.append(original, pos, start - pos);
    pos = end;
  }
  const std::size_t closeAt = LineStart(original, scan->rootClose);
  merged.append(original, pos, closeAt - pos);
  if (closeAt == scan->rootClose && !merged.empty() && merged.back() != '\n') merged += '\n';
  for (const ThunarAction& action : wanted) merged += ActionText(action);
  merged.append(original, closeAt, std::string::npos);
  return merged;
}

}  // namespace velloran::desktop
