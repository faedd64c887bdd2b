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
  bool docType = false;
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

// A document type brings entities and default attributes whose text stands elsewhere than the bytes
// the offsets point into; such a file is left to its owner.
void OnDocType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { ScanOf(ctx)->docType = true; }
void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  ScanOf(ctx)->broken = true;
}
void OnReference(void* ctx, const xmlChar*) { ScanOf(ctx)->broken = true; }

void OnText(void* ctx, const xmlChar* ch, int len) {
  Scan* scan = ScanOf(ctx);
  if (scan->inAction && scan->depth == 3 && !scan->child.empty())
    scan->actions.back().children[scan->child].append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

bool ValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || c == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Anything but UTF-8 (a UTF-16 file with or without its byte-order mark, a declared other
// encoding) would be written back as mixed text; such a file is left alone.
bool DeclaresOtherEncoding(const std::string& text) {
  if (!ValidUtf8(text)) return true;
  const std::size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (text.compare(bom, 5, "<?xml") != 0) return false;
  std::string decl = text.substr(bom, text.find("?>") - bom);
  std::transform(decl.begin(), decl.end(), decl.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = decl.find("encoding");
  return at != std::string::npos && decl.find("utf-8", at) == std::string::npos;
}

// allowDocType: a document type without entities passes (the system's file, which is only read).
std::optional<Scan> ScanActions(const std::string& text, bool allowDocType = false) {
  if (DeclaresOtherEncoding(text) || text.size() > 64 * 1024 * 1024) return std::nullopt;
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStart;
  sax.endElementNs = OnEnd;
  sax.characters = OnText;
  sax.cdataBlock = OnText;
  sax.internalSubset = OnDocType;
  sax.externalSubset = OnDocType;
  sax.entityDecl = OnEntityDecl;
  sax.reference = OnReference;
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
  if (!ok || scan.broken || (scan.docType && !allowDocType) || !scan.rootIsActions ||
      scan.rootClose == std::string::npos)
    return std::nullopt;
  return scan;
}

// The start of the line at offset when only blanks stand before it on that line, else offset.
std::size_t LineStart(const std::string& text, std::size_t offset) {
  std::size_t at = offset;
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at == 0 || text[at - 1] == '\n' ? at : offset;
}

// The offset just past the document type declaration that starts at at: its internal subset's
// comments, quoted texts and declarations are stepped over. npos when it does not end.
std::size_t DocTypeEnd(const std::string& text, std::size_t at) {
  bool inSubset = false;
  for (std::size_t i = at + 9; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = text.find(c, i + 1);
      if (i == std::string::npos) return i;
    } else if (inSubset && text.compare(i, 4, "<!--") == 0) {
      i = text.find("-->", i + 4);
      if (i == std::string::npos) return i;
      i += 2;
    } else if (c == '[') {
      inSubset = true;
    } else if (c == ']') {
      inSubset = false;
    } else if (c == '>' && !inSubset) {
      return i + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> ThunarBaseFromSystem(const std::string& system) {
  const auto scan = ScanActions(system, true);
  if (!scan) return std::nullopt;
  if (!scan->docType) return system;
  const std::size_t at = system.find("<!DOCTYPE");
  const std::size_t end = at == std::string::npos ? at : DocTypeEnd(system, at);
  if (end == std::string::npos) return std::nullopt;
  std::string base = system.substr(0, at);
  base.append(system, end + (end < system.size() && system[end] == '\n' ? 1 : 0), std::string::npos);
  // The copy holds the same actions, and nothing else has moved.
  const auto check = ScanActions(base);
  if (!check || check->actions.size() != scan->actions.size()) return std::nullopt;
  return base;
}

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

  // The merged text is read again before anyone writes it: it must hold the user's actions as they
  // were and ours exactly once each, or the old file stays.
  const auto check = ScanActions(merged);
  if (!check) return std::nullopt;
  std::vector<std::string> before, after;
  std::size_t ours = 0;
  for (const ScannedAction& a : scan->actions)
    if (!isOwn(a)) before.push_back(original.substr(a.start, a.end - a.start));
  for (const ScannedAction& a : check->actions) {
    if (isOwn(a)) {
      ++ours;
      continue;
    }
    after.push_back(merged.substr(a.start, a.end - a.start));
  }
  if (before != after || ours != wanted.size()) return std::nullopt;
  return merged;
}

}  // namespace velloran::desktop
