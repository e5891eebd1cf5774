/*
 * Turns a configuration tree into block-style YAML text in two passes made by one Writer. run
 * first calls measure over the whole tree. measure counts how many places reach each container and
 * records each container's expanded size and height, and it throws before any output if the tree
 * contains itself or breaks the depth or node limits. The second pass, block and
 * valueAfterIndicator, writes lines into out_ and uses those counts to give a shared container an
 * anchor at its first place and an alias at later ones. Scalars go through scalarText, where
 * chooseStyle picks the form of a text and orderedEntries decides the order of mapping keys.
 */
#include "utils_config/yaml_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "utils_base/text_utils.hpp"
#include "utils_config/scalar_resolver.hpp"
#include "utils_base/base64.hpp"
#include "utils_base/utf8.hpp"
#include "utils_config/yaml_reader.hpp"

namespace utils_config {

using utils_base::RuntimeError;
using utils_base::ValueError;

namespace {

// Longest line, counted in code points, that a multi-line text may have and still be written as a
// literal block; a text with a longer line is double-quoted.
constexpr std::size_t kMaxLiteralLine = 80;
// libyaml only finds a simple key within 1024 characters of its ":".
constexpr std::size_t kMaxSimpleKey = 1000;

enum class Style { Plain, Single, Double, Literal };

// YAML's printable set, less the byte order mark (read as a marker) and the
// Unicode line and paragraph separators (read as line breaks).
bool printableInline(char32_t c) {
  // Tab, line feed and 0x85 fall outside these ranges, so callers treat them separately.
  return (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xd7ff && c != 0x2028 && c != 0x2029) || (c >= 0xe000 && c <= 0xfffd && c != 0xfeff) ||
         (c >= 0x10000 && c <= 0x10ffff);
}

// Precondition: t is not empty, since t[0] is read; chooseStyle returns Double for an empty text
// before it calls this. It rejects a first character that begins a YAML indicator, a lone "-", "?"
// or ":", and a start that looks like a document marker.
bool plainSyntaxAllowed(std::string_view t) {
  if (std::string_view(",[]{}&*!|>'\"%@`#").find(t[0]) != std::string_view::npos) return false;
  if (t.size() == 1 && (t[0] == '-' || t[0] == '?' || t[0] == ':')) return false;
  if (t.starts_with("---") || t.starts_with("...")) return false;
  return true;
}

// The first matching rule wins. A value with a line break before its last character becomes a
// literal block when every character is printable or a tab and no line is longer than
// kMaxLiteralLine; otherwise it is double-quoted, as is any other text with a break, keys
// included. E.g. the value "a\nb" is Literal, "a\n" is Double and "a b" is Single.
Style chooseStyle(std::string_view t, bool isKey) {
  if (!utils_base::isValidUtf8(t)) throw ValueError("can not write a text that is not valid UTF-8");
  bool allPrintable = true, literalChars = true;
  std::size_t line = 0, longestLine = 0;
  // line counts code points since the last line feed, so longestLine measures width in characters,
  // not bytes.
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = utils_base::utf8::next(t, i);
    if (c == '\n') {
      line = 0;
      continue;
    }
    longestLine = std::max(longestLine, ++line);
    if (!printableInline(c)) {
      allPrintable = false;
      // A tab keeps literalChars true, since a literal block can hold it raw, but it still sends a
      // one-line text to double quotes below.
      if (c != '\t') literalChars = false;
    }
  }
  std::size_t firstBreak = t.find('\n');
  bool breakBeforeLast = firstBreak != std::string_view::npos && firstBreak + 1 < t.size();
  if (!isKey && breakBeforeLast)
    return literalChars && longestLine <= kMaxLiteralLine ? Style::Literal : Style::Double;
  if (firstBreak != std::string_view::npos) return Style::Double;
  if (t.empty() || t == "-" || std::string_view("!&*[").find(t[0]) != std::string_view::npos ||
      t.find('#') != std::string_view::npos)
    return Style::Double;
  if (!allPrintable) return Style::Double;
  // A blank or a trailing ":" rules out the plain form; single quotes are enough because every
  // character is printable at this point.
  if (t.find(' ') != std::string_view::npos || t.back() == ':') return Style::Single;
  // Plain only when both the syntax check and plainReadsAsText accept the text; otherwise it falls
  // back to single quotes.
  if (plainSyntaxAllowed(t) && plainReadsAsText(t)) return Style::Plain;
  return Style::Single;
}

// Doubling each quote is the only escape single quotes need: it's becomes 'it''s'.
std::string singleQuoted(std::string_view t) {
  std::string out = "'";
  for (char c : t) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

std::string doubleQuoted(std::string_view t) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < t.size();) {
    std::size_t start = i;
    char32_t c = utils_base::utf8::next(t, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case 0x0b: out += "\\v"; continue;
      case 0x0c: out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1b: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (printableInline(c)) {
      // Copies the original bytes from start to i instead of encoding c again.
      out.append(t.substr(start, i - start));
    } else if (c <= 0xff) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

// The header and lines of a literal block whose content starts at `indent`.
std::string literalBlock(std::string_view t, int indent) {
  std::string header = "|";
  // A leading blank or empty line would hide the content's indentation.
  if (t[0] == ' ' || t[0] == '\n') header += "2";
  std::size_t trailing = 0;
  while (trailing < t.size() && t[t.size() - 1 - trailing] == '\n') ++trailing;
  // The chomping indicator comes from the count of trailing line breaks: none strips (|-), one
  // clips (|), more keep (|+). E.g. "a\nb\n\n" has two, so the header is "|+" and one extra empty
  // line follows "b".
  header += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  std::string out = header + "\n";
  std::string_view body = t.substr(0, t.size() - trailing);
  std::string pad(static_cast<std::size_t>(indent), ' ');
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Empty lines get no indentation, so no written line ends in blanks.
    if (!line.empty()) out += pad;
    out.append(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Kept trailing line breaks beyond the one that ends the last line.
  for (std::size_t k = 1; k < trailing; ++k) out += '\n';
  return out;
}

// contentIndent matters only for a literal block.
std::string textScalar(std::string_view t, bool isKey, int contentIndent) {
  switch (chooseStyle(t, isKey)) {
    case Style::Plain: return std::string(t);
    case Style::Single: return singleQuoted(t);
    case Style::Double: return doubleQuoted(t);
    case Style::Literal: return literalBlock(t, contentIndent);
  }
  return {};
}

// Base64 lines of a !!binary block.
std::string binaryBlock(const Bytes& b, int indent) {
  std::string encoded = utils_base::base64Encode(b.data);
  if (encoded.empty()) return "!!binary \"\"";
  std::string out = "!!binary |\n";
  for (std::size_t i = 0; i < encoded.size(); i += 76)
    out += std::string(static_cast<std::size_t>(indent), ' ') + encoded.substr(i, 76) + "\n";
  return out;
}

// A scalar that is not text, on one line (keys) or as a block (bytes values).
std::string otherScalar(const Node& n, bool isKey, int contentIndent) {
  switch (n.kind()) {
    // As a key, null must be written as a word; as a value, nothing after the indicator reads back
    // as null.
    case Node::Kind::Null: return isKey ? "null" : "";
    case Node::Kind::Bool: return n.asBool() ? "true" : "false";
    case Node::Kind::Int: return n.integerText();
    case Node::Kind::Float: return yamlFloat(n.asFloat());
    case Node::Kind::Timestamp: return formatTimestamp(n.asTimestamp());
    case Node::Kind::Bytes:
      // A key stays on one line, so its bytes are written as a tagged, double-quoted base64 text
      // instead of a block.
      if (isKey) return "!!binary " + doubleQuoted(utils_base::base64Encode(n.asBytes().data));
      return binaryBlock(n.asBytes(), contentIndent);
    default: throw RuntimeError("not a scalar");
  }
}

std::string scalarText(const Node& n, bool isKey, int contentIndent) {
  return n.isText() ? textScalar(n.asText(), isKey, contentIndent) : otherScalar(n, isKey, contentIndent);
}

// Keys sort like Python's sorted(): only when all of them compare with each other.
std::vector<const Mapping::Entry*> orderedEntries(const Mapping& m) {
  std::vector<const Mapping::Entry*> entries;
  for (const auto& e : m) entries.push_back(&e);
  if (entries.size() < 2) return entries;
  auto allOf = [&](auto pred) { return std::all_of(entries.begin(), entries.end(), [&](auto* e) { return pred(e->first); }); };
  auto instantMinutes = [](const Timestamp& t) {
    // Days from a fixed origin are enough for ordering.
    long long days = t.year * 372LL + t.month * 31LL + t.day;
    // Subtracting the offset turns local times into UTC minutes; e.g. 10:00+02:00 gives 480 and
    // 08:30+00:00 gives 510. A missing offset counts as zero, which only happens when no key has
    // one.
    long long minutes = days * 1440 + t.hour * 60 + t.minute - t.utcOffsetMinutes.value_or(0);
    // Seconds and microseconds break ties between equal minutes through pair's ordering.
    return std::pair(minutes, t.second * 1000000LL + t.microsecond);
  };
  if (allOf([](const Node& k) { return k.isText(); })) {
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first.asText() < b->first.asText(); });
  } else if (allOf([](const Node& k) {
               auto kind = k.kind();
               return kind == Node::Kind::Bool || kind == Node::Kind::Int ||
                      (kind == Node::Kind::Float && k.asFloat() == k.asFloat());
             })) {
    // Exactly, however large the integers: 18446744073709551617 sorts after 1.8446744073709552e+19.
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return compareNumbers(a->first, b->first) < 0; });
  } else if (allOf([](const Node& k) { return k.kind() == Node::Kind::Bytes; })) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto* a, auto* b) { return a->first.asBytes().data < b->first.asBytes().data; });
  } else if (allOf([](const Node& k) { return k.kind() == Node::Kind::Timestamp; })) {
    const Timestamp& first = entries.front()->first.asTimestamp();
    // Date-only keys are not compared with keys that have a time, nor zoned keys with unzoned
    // ones.
    bool comparable = allOf([&](const Node& k) {
      const Timestamp& t = k.asTimestamp();
      return t.hasTime == first.hasTime && t.utcOffsetMinutes.has_value() == first.utcOffsetMinutes.has_value();
    });
    if (comparable)
      std::stable_sort(entries.begin(), entries.end(), [&](auto* a, auto* b) {
        return instantMinutes(a->first.asTimestamp()) < instantMinutes(b->first.asTimestamp());
      });
  }
  return entries;
}

// The nodes and the levels of containers below a node, shared ones expanded.
struct Extent {
  // Starts at 1 to count the node itself.
  std::uint64_t size = 1;
  std::size_t height = 0;  // 0 for a scalar
};

// Holds the state of one run only: references_, anchors_ and out_ carry over, so writeYAML makes a
// fresh Writer for each call.
class Writer {
 public:
  std::string run(const Node& root) {
    // Must come first, because startAliasOrAnchor reads the complete reference counts that measure
    // leaves behind.
    measure(root, 0);
    if (root.isNull()) return "";
    // A non-null scalar root is written alone; a literal block gets indent 2.
    if (!root.isContainer()) return lineEnd(scalarText(root, false, 2));
    if (startAliasOrAnchor(root, "")) return out_;
    if (isEmpty(root)) {
      out_ += std::string(out_.empty() ? "" : " ") + (root.isMapping() ? "{}\n" : "[]\n");
      return out_;
    }
    if (!out_.empty()) out_ += "\n";
    block(root, 0, false);
    return out_;
  }

 private:
  // Block scalars already end in a line break; only one-line forms get one added.
  static std::string lineEnd(std::string s) {
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
  }
  static bool isEmpty(const Node& n) { return n.isMapping() ? n.asMapping().empty() : n.asList().empty(); }

  // Counts the places each container is reached from and refuses, before
  // anything is written, a tree that the reader would not take back: one
  // that contains itself, nests deeper than kMaxDepth or holds more than
  // kMaxExpandedNodes nodes once its shared containers are expanded.
  // `depth` is the number of containers above `n`.
  Extent measure(const Node& n, std::size_t depth) {
    if (!n.isContainer()) return {1, 0};
    const void* id = n.containerId();
    Extent extent;
    // A container seen before is not walked again; its stored extent is reused, which keeps the
    // work linear even with wide alias fan-out. A second visit with no stored extent means the
    // walk is still inside that container, so it contains itself.
    if (++references_[id] > 1) {
      auto known = extents_.find(id);
      if (known == extents_.end()) throw RuntimeError("can not write a container that contains itself");
      extent = known->second;
    } else {
      if (depth >= kMaxDepth) throw tooDeep();
      extent = {1, 1};
      auto addChild = [&](const Extent& child) {
        // Sizes stop at kMaxExpandedNodes + 1 so that adding a large shared extent many times
        // cannot overflow. E.g. a list holding one 600000-node list twice reaches 1000001 and is
        // refused.
        extent.size = std::min(extent.size + child.size, kMaxExpandedNodes + 1);
        extent.height = std::max(extent.height, 1 + child.height);
      };
      if (n.isList()) {
        for (const Node& item : n.asList()) addChild(measure(item, depth + 1));
      } else {
        for (const auto& [k, v] : n.asMapping()) {
          // Each key adds one node of height 0; its value is then measured as a child.
          addChild({1, 0});
          addChild(measure(v, depth + 1));
        }
      }
      extents_.emplace(id, extent);
    }
    // Checked at every place a container is reached, so a shared container of height 3 reached at
    // depth kMaxDepth - 2 is refused there (kMaxDepth + 1), even if its first place was shallow.
    if (depth + extent.height > kMaxDepth) throw tooDeep();
    if (extent.size > kMaxExpandedNodes)
      throw RuntimeError("can not write more than " + std::to_string(kMaxExpandedNodes) +
                         " nodes once shared containers are expanded");
    return extent;
  }

  static RuntimeError tooDeep() {
    return RuntimeError("can not write a tree that nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  // Writes `separator` and "*idNNN" for a container written before (true),
  // or "&idNNN" for the first place of a shared one.
  bool startAliasOrAnchor(const Node& n, const char* separator) {
    // Only containers reached from two or more places get an anchor or an alias.
    if (references_[n.containerId()] < 2) return false;
    auto it = anchors_.find(n.containerId());
    if (it != anchors_.end()) {
      // Later places write only the alias and end the line; the content is not written again.
      out_ += separator + ("*" + it->second) + "\n";
      return true;
    }
    char name[16];
    // Names run id001, id002, and so on in writing order, so the first place written takes the
    // anchor.
    std::snprintf(name, sizeof name, "id%03d", ++anchorCount_);
    anchors_.emplace(n.containerId(), name);
    // The anchor stays on the current line, and the caller writes the content after it.
    out_ += separator + ("&" + std::string(name));
    return false;
  }

  // What follows "key:" or "-" at column `indent`, through the end of its lines.
  void valueAfterIndicator(const Node& n, int indent, bool inList) {
    if (n.isNull()) {
      out_ += "\n";
      return;
    }
    if (!n.isContainer()) {
      // A block scalar's content goes two columns to the right of the indicator's column.
      out_ += " " + lineEnd(scalarText(n, false, indent + 2));
      return;
    }
    std::size_t before = out_.size();
    if (startAliasOrAnchor(n, " ")) return;
    // If an anchor went after "-", the items cannot also start on that line, so an anchored
    // container starts on the next line, as it does after a key.
    bool anchored = out_.size() != before;
    if (isEmpty(n)) {
      out_ += n.isMapping() ? " {}\n" : " []\n";
      return;
    }
    // An unanchored, non-empty container in a list item begins on the dash's line: "- a: 1" is
    // followed by "  b: 2", two columns further in.
    if (inList && !anchored) {
      out_ += " ";
      block(n, indent + 2, true);
    } else {
      out_ += "\n";
      block(n, indent + 2, false);
    }
  }

  // firstInline leaves the first line's indentation to the caller, which has already written "- "
  // on that line.
  void block(const Node& n, int indent, bool firstInline) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    bool first = true;
    auto startLine = [&] {
      if (!(first && firstInline)) out_ += pad;
      first = false;
    };
    if (n.isList()) {
      for (const Node& item : n.asList()) {
        startLine();
        out_ += "-";
        valueAfterIndicator(item, indent, true);
      }
      return;
    }
    for (const Mapping::Entry* e : orderedEntries(n.asMapping())) {
      startLine();
      std::string key = scalarText(e->first, true, 0);
      // A key longer than kMaxSimpleKey becomes an explicit "? key" with its ":" on the next line
      // at the same indentation.
      if (key.size() > kMaxSimpleKey) out_ += "? " + key + "\n" + pad + ":";
      else out_ += key + ":";
      valueAfterIndicator(e->second, indent, false);
    }
  }

  std::string out_;
  // How many places reach each container, filled by measure and read by startAliasOrAnchor; keys
  // are containerId values.
  std::unordered_map<const void*, int> references_;
  // Extent of each container whose walk has finished.
  std::unordered_map<const void*, Extent> extents_;
  // Anchor name of each shared container already written once.
  std::unordered_map<const void*, std::string> anchors_;
  int anchorCount_ = 0;
};

}  // namespace

std::string writeYAML(const Node& root) { return Writer().run(root); }

}  // namespace utils_config
