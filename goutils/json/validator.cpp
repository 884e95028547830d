// Strict syntax check of one JSON value: iterative, with a fixed nesting
// limit, and without any allocation while the input is good. The same scan,
// with a sink that writes what it passes, compacts and lays out raw values
// for the writer in one pass; with a sink that notes large containers, it
// gives ValidatedText the index its reads skip by. A large text is checked
// in parts on several threads first (see "checking a text in parts").
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "goutils/gofmt/gofmt.h"
#include "goutils/json/json.h"
#include "goutils/json/scan.h"

namespace goutils::json {

namespace {

// A byte as the error texts show it: the quoted rune whose code point is the
// byte's value ('x', '\n', '\x01', '\u0085', and 'ï' for 0xEF).
std::string QuoteChar(unsigned char c) { return gofmt::Sprintf("%q", static_cast<int>(c)); }

errors::Error Invalid(unsigned char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg += ' ';
  msg += context;
  return errors::New(std::move(msg));
}

errors::Error EndOfInput() { return errors::New("unexpected end of JSON input"); }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}


// The sink of a pure validation: every event is ignored.
struct NoSink {
  void Open(char, const unsigned char*) {}
  void Empty(char, char) {}
  void Close(char, const unsigned char*) {}
  void Comma() {}
  void Colon() {}
  void String(const unsigned char*, const unsigned char*) {}
  void Scalar(const unsigned char*, const unsigned char*) {}
};

// Reports the structure of a valid prefix to `Sink` as it is passed: a
// non-empty container opened (with the position of its bracket) or closed
// (with the position after it), an empty one, a comma, a colon, the
// body of a string (between its quotes) and a number or literal. On an error
// the sink has seen part of the value; the caller discards its output.
template <class Sink>
class Scanner {
 public:
  Scanner(std::string_view s, Sink& sink)
      : p_(reinterpret_cast<const unsigned char*>(s.data())),
        end_(p_ + s.size()),
        begin_(p_),
        sink_(sink) {}

  errors::Status Run(bool whole, std::size_t* consumed) {
    // Containers open at each level: true for an object. A word is zeroed
    // when nesting first reaches it: most values (every raw entry the writer
    // lays out) stay within the first, and zeroing all would cost more than
    // scanning them.
    std::array<std::uint64_t, kMaxDepth / 64 + 1> objects;
    std::size_t zeroed = 0;  // words zeroed so far
    int depth = 0;
    auto push = [&](bool object) {
      const auto i = static_cast<std::size_t>(depth);
      if (i / 64 == zeroed) objects[zeroed++] = 0;
      if (object) {
        objects[i / 64] |= std::uint64_t{1} << (i % 64);
      } else {
        objects[i / 64] &= ~(std::uint64_t{1} << (i % 64));
      }
      ++depth;
    };
    const unsigned char* open = nullptr;  // the bracket of the container being opened
    auto in_object = [&]() {
      const auto i = static_cast<std::size_t>(depth - 1);
      return (objects[i / 64] >> (i % 64)) & 1;
    };

  value:
    SkipWS();
    if (p_ == end_) return EndOfInput();
    switch (*p_) {
      case '{':
        if (depth >= kMaxDepth) return errors::New("exceeded max depth");
        push(true);
        open = p_;
        ++p_;
        SkipWS();
        if (p_ == end_) return EndOfInput();
        if (*p_ == '}') {
          ++p_;
          --depth;
          sink_.Empty('{', '}');
          goto after_value;
        }
        if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
        sink_.Open('{', open);
        goto key;
      case '[':
        if (depth >= kMaxDepth) return errors::New("exceeded max depth");
        push(false);
        open = p_;
        ++p_;
        SkipWS();
        if (p_ == end_) return EndOfInput();
        if (*p_ == ']') {
          ++p_;
          --depth;
          sink_.Empty('[', ']');
          goto after_value;
        }
        sink_.Open('[', open);
        goto value;
      case '"':
        if (auto err = String()) return err;
        goto after_value;
      case 't':
        if (auto err = Literal("true")) return err;
        goto after_value;
      case 'f':
        if (auto err = Literal("false")) return err;
        goto after_value;
      case 'n':
        if (auto err = Literal("null")) return err;
        goto after_value;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          const unsigned char* start = p_;
          if (auto err = Number()) return err;
          sink_.Scalar(start, p_);
          goto after_value;
        }
        return Invalid(*p_, "looking for beginning of value");
    }

  key:  // at the opening quote of a key
    if (auto err = String()) return err;
    SkipWS();
    if (p_ == end_) return EndOfInput();
    if (*p_ != ':') return Invalid(*p_, "after object key");
    ++p_;
    sink_.Colon();
    goto value;

  after_value:
    if (depth == 0) goto done;
    SkipWS();
    if (p_ == end_) return EndOfInput();
    if (in_object()) {
      if (*p_ == ',') {
        ++p_;
        sink_.Comma();
        SkipWS();
        if (p_ == end_) return EndOfInput();
        if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
        goto key;
      }
      if (*p_ == '}') {
        ++p_;
        --depth;
        sink_.Close('}', p_);
        goto after_value;
      }
      return Invalid(*p_, "after object key:value pair");
    }
    if (*p_ == ',') {
      ++p_;
      sink_.Comma();
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      --depth;
      sink_.Close(']', p_);
      goto after_value;
    }
    return Invalid(*p_, "after array element");

  done:
    if (consumed != nullptr) *consumed = static_cast<std::size_t>(p_ - begin_);
    if (whole) {
      SkipWS();
      if (p_ != end_) return Invalid(*p_, "after top-level value");
    }
    return std::nullopt;
  }

  // Where the scan stands: after an error, at the offending byte, or at the
  // end of the text when it ended too early.
  std::size_t Position() const { return static_cast<std::size_t>(p_ - begin_); }

 protected:
  void SkipWS() {
    p_ = reinterpret_cast<const unsigned char*>(detail::SkipSpace(
        reinterpret_cast<const char*>(p_), reinterpret_cast<const char*>(end_)));
  }

  errors::Status String() {
    const unsigned char* body = ++p_;  // after the opening quote
    for (;;) {
      p_ = reinterpret_cast<const unsigned char*>(detail::PlainStringEnd(
          reinterpret_cast<const char*>(p_), reinterpret_cast<const char*>(end_)));
      if (p_ == end_) return EndOfInput();
      const unsigned char c = *p_;
      if (c == '"') {
        sink_.String(body, p_);
        ++p_;
        return std::nullopt;
      }
      if (c != '\\') return Invalid(c, "in string literal");
      ++p_;
      if (p_ == end_) return EndOfInput();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return EndOfInput();
            if (!IsHex(*p_)) return Invalid(*p_, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return Invalid(*p_, "in string escape code");
      }
    }
  }

  errors::Status Number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return EndOfInput();
      if (!IsDigit(*p_)) return Invalid(*p_, "in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return EndOfInput();
      if (!IsDigit(*p_)) return Invalid(*p_, "after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return EndOfInput();
      if (!IsDigit(*p_)) return Invalid(*p_, "in exponent of numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return std::nullopt;
  }

  errors::Status Literal(std::string_view word) {
    const unsigned char* start = p_;
    for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return EndOfInput();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting ";
        ctx += QuoteChar(static_cast<unsigned char>(word[i]));
        ctx += ')';
        return Invalid(*p_, ctx);
      }
    }
    sink_.Scalar(start, p_);
    return std::nullopt;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* begin_;
  Sink& sink_;
};

// Writes a raw value compacted (white space outside strings dropped) and laid
// out at the writer's depth; string bodies get only the raw escapes.
struct LayoutSink {
  detail::Writer& w;
  void Open(char c, const unsigned char*) {
    ++w.depth;
    w.out += c;
    if (w.indent) w.Newline();
  }
  void Empty(char open, char close) {
    const char pair[2] = {open, close};
    w.out.append(pair, 2);
  }
  void Close(char c, const unsigned char*) {
    --w.depth;
    if (w.indent) w.Newline();
    w.out += c;
  }
  void Comma() {
    w.out += ',';
    if (w.indent) w.Newline();
  }
  void Colon() { w.Colon(); }
  void String(const unsigned char* b, const unsigned char* e) {
    w.out += '"';
    detail::AppendRawStringBody(w.out, std::string_view(reinterpret_cast<const char*>(b),
                                                static_cast<std::size_t>(e - b)));
    w.out += '"';
  }
  void Scalar(const unsigned char* b, const unsigned char* e) {
    w.out.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
};

// Notes the arrays and objects spanning at least `min_span` bytes, in the
// order they close, up to `max_noted` of them: nested containers can share
// their bytes, so a crafted text could otherwise note one per two bytes.
// Containers not noted are scanned when skipped, as without an index.
struct IndexSink : NoSink {
  const unsigned char* begin;
  std::size_t min_span;
  std::size_t max_noted;
  std::vector<detail::Span>& large;
  std::vector<std::size_t> opens;  // offsets of the open containers' brackets

  void Open(char, const unsigned char* at) {
    opens.push_back(static_cast<std::size_t>(at - begin));
  }
  void Close(char, const unsigned char* after) {
    const detail::Span s{opens.back(), static_cast<std::size_t>(after - begin)};
    opens.pop_back();
    if (s.end - s.open >= min_span && large.size() < max_noted) large.push_back(s);
  }
};

// ------------------------------------------------- checking a text in parts
//
// A large text is checked in parts on several threads. It is cut right after
// a comma that ends a line: a line feed cannot stand in a string, so in a
// valid text such a comma separates two members or elements, and the part
// after it starts in a known state, but for the containers around it. Each
// part is scanned by the grammar with those left open: it notes what it
// assumed or found of them (a comma's container was an object or an array, a
// bracket closed one), and the containers it opened and left open. Joining
// the parts in order replays those notes against the containers really open,
// as one scan would have met them. Only a text accepted that way is taken as
// valid; any doubt, and every fault, sends the whole text through one scan,
// which gives the exact error.

// A container opened and not yet closed: its kind and the offset of its bracket.
struct OpenContainer {
  bool object;
  std::size_t open;
};

// What a part found of the containers open where it starts.
struct Outer {
  enum Kind : unsigned char { kComma, kClose } kind;
  signed char object;  // the container's kind: 1 object, 0 array, -1 not known (a comma only)
  std::size_t at;      // a close: the offset after its bracket
};

struct PartResult {
  bool ok = false;
  std::vector<Outer> outer;          // in text order
  std::vector<OpenContainer> opens;  // opened in the part, still open at its end
  std::vector<detail::Span> spans;   // opened and closed in the part, at least the least span
  bool any_open = false;
  std::ptrdiff_t max_depth = 0;  // deepest opening, relative to where the part starts
};

// Scans one part: [from, to) of the text whose start is `text`. The first
// part starts at the text's value; each other just after a comma. Every part
// but the last ends just after a comma.
class PartScanner : public Scanner<NoSink> {
 public:
  PartScanner(std::string_view text, std::size_t from, std::size_t to, std::size_t min_span,
              std::size_t max_noted)
      : Scanner<NoSink>(text.substr(0, to), none_), min_span_(min_span), max_noted_(max_noted) {
    p_ = begin_ + from;
    first_ = from == 0;
    last_ = to == text.size();
  }

  PartResult Run() {
    r_.ok = Scan();
    r_.opens = std::move(local_);
    return std::move(r_);
  }

 private:
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Whether the next token (after white space) is a string followed by a
  // colon, that is an object's key. Leaves the cursor where it was.
  bool KeyAhead() {
    const unsigned char* const at = p_;
    SkipWS();
    bool key = false;
    if (p_ < end_ && *p_ == '"' && !String()) {
      SkipWS();
      key = p_ < end_ && *p_ == ':';
    }
    p_ = at;
    return key;
  }

  void Open(bool object) {
    r_.any_open = true;
    r_.max_depth = std::max(r_.max_depth, depth_);
    ++depth_;
    local_.push_back({object, static_cast<std::size_t>(p_ - begin_)});
  }
  void CloseLocal() {
    const OpenContainer o = local_.back();
    local_.pop_back();
    --depth_;
    const std::size_t after = Offset();
    if (after - o.open >= min_span_ && r_.spans.size() < max_noted_) {
      r_.spans.push_back({o.open, after});
    }
  }

  bool Scan() {
    // The kind of the innermost outer container, once known: 1 object, 0 array.
    signed char outer = -1;
    if (!first_) goto outer_comma_passed;

  value:
    SkipWS();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (depth_ >= kMaxDepth) return false;
        Open(object);
        ++p_;
        SkipWS();
        if (p_ == end_) return false;
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          local_.pop_back();  // empty: no span
          --depth_;
          goto after_value;
        }
        if (!object) goto value;
        if (*p_ != '"') return false;
        goto key;
      }
      case '"':
        if (String()) return false;
        goto after_value;
      case 't':
        if (Literal("true")) return false;
        goto after_value;
      case 'f':
        if (Literal("false")) return false;
        goto after_value;
      case 'n':
        if (Literal("null")) return false;
        goto after_value;
      default:
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
        if (Number()) return false;
        goto after_value;
    }

  key:  // at the opening quote of a key
    if (String()) return false;
    SkipWS();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    goto value;

  after_value:
    if (local_.empty()) goto outer_after_value;
    SkipWS();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      if (p_ == end_) return !last_;  // where the next part starts
      if (!local_.back().object) goto value;
      SkipWS();
      if (p_ == end_ || *p_ != '"') return false;
      goto key;
    }
    if (*p_ != (local_.back().object ? '}' : ']')) return false;
    ++p_;
    CloseLocal();
    goto after_value;

  outer_after_value:  // a value of an outer container (or the text's) ended
    if (first_) return false;  // the text's value ended before the first cut
    SkipWS();
    if (p_ == end_) return last_;  // the text's value ended at an outer level
    if (*p_ == '}' || *p_ == ']') {
      const signed char object = *p_ == '}';
      if (outer >= 0 && outer != object) return false;
      ++p_;
      // No more containers can be open where a part starts than the limit
      // allows: more closes fail when joined, and are not noted one by one.
      if (-depth_ >= kMaxDepth) return false;
      r_.outer.push_back({Outer::kClose, object, Offset()});
      --depth_;
      outer = -1;  // the container around it is not known yet
      goto outer_after_value;
    }
    if (*p_ != ',') return false;
    ++p_;
    if (p_ == end_) {
      if (last_) return false;
      r_.outer.push_back({Outer::kComma, outer, 0});
      return true;
    }
    if (outer >= 0) goto outer_comma_known;

  outer_comma_passed:  // just after a comma of an outer container of unknown kind
    outer = KeyAhead() ? 1 : 0;
    r_.outer.push_back({Outer::kComma, outer, 0});

  outer_comma_known:
    if (outer == 0) goto value;
    SkipWS();
    if (p_ == end_ || *p_ != '"') return false;
    goto key;
  }

  static inline NoSink none_;
  std::size_t min_span_;
  std::size_t max_noted_;
  bool first_ = false;
  bool last_ = false;
  std::ptrdiff_t depth_ = 0;  // relative to where the part starts
  std::vector<OpenContainer> local_;
  PartResult r_;
};

constexpr std::size_t kMaxParts = 4;

// Where the parts of `text` start: 0, then just after a comma that ends a
// line at about each share of the text (none found near one: fewer parts).
std::vector<std::size_t> PartStarts(std::string_view text, std::size_t parts) {
  constexpr std::size_t kLookFor = std::size_t{1} << 20;  // how far past a share to look
  std::vector<std::size_t> starts{0};
  for (std::size_t j = 1; j < parts; ++j) {
    std::size_t at = std::max(text.size() / parts * j, starts.back() + 1);
    const std::size_t stop = std::min(text.size(), at + kLookFor);
    while (at < stop) {
      const void* nl = std::memchr(text.data() + at, '\n', stop - at);
      if (nl == nullptr) break;
      at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
      if (text[at - 1] == ',') {
        starts.push_back(at);
        break;
      }
      ++at;
    }
  }
  return starts;
}

// Checks `text` in parts; true when it is valid, with its noted containers
// (as one scan notes them) in `large`; false when it is not known to be (the
// caller then scans it whole).
bool CheckInParts(std::string_view text, std::size_t min_span, std::size_t max_noted,
                  std::vector<detail::Span>& large) {
  static const std::size_t cores = std::thread::hardware_concurrency();
  const std::size_t wanted = std::min(kMaxParts, cores);
  if (wanted < 2) return false;
  const std::vector<std::size_t> starts = PartStarts(text, wanted);
  const std::size_t n = starts.size();
  if (n < 2) return false;
  std::vector<PartResult> results(n);
  const auto scan = [&](std::size_t i) {
    const std::size_t to = i + 1 < n ? starts[i + 1] : text.size();
    try {
      results[i] = PartScanner(text, starts[i], to, min_span, max_noted).Run();
    } catch (const std::bad_alloc&) {
      results[i].ok = false;  // one scan of the whole then
    }
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) helpers.emplace_back(scan, i);
  } catch (const std::system_error&) {
    for (auto& t : helpers) t.join();
    return false;
  }
  scan(0);
  for (auto& t : helpers) t.join();

  // The parts joined in order against the containers open between them.
  std::vector<OpenContainer> open;
  std::vector<detail::Span> spans;
  for (PartResult& part : results) {
    if (!part.ok) return false;
    const auto depth = static_cast<std::ptrdiff_t>(open.size());
    if (part.any_open && depth + part.max_depth >= kMaxDepth) return false;
    for (const Outer& o : part.outer) {
      if (open.empty()) return false;  // text after the value: one scan says what
      if (o.object >= 0 && open.back().object != (o.object == 1)) return false;
      if (o.kind == Outer::kClose) {
        if (o.at - open.back().open >= min_span) spans.push_back({open.back().open, o.at});
        open.pop_back();
      }
    }
    spans.insert(spans.end(), part.spans.begin(), part.spans.end());
    open.insert(open.end(), part.opens.begin(), part.opens.end());
    part = PartResult();
  }
  if (!open.empty()) return false;
  // The first `max_noted` to close, as one scan keeps them.
  std::sort(spans.begin(), spans.end(),
            [](const detail::Span& a, const detail::Span& b) { return a.end < b.end; });
  if (spans.size() > max_noted) spans.resize(max_noted);
  large = std::move(spans);
  return true;
}

}  // namespace

ValidatedText::ValidatedText(std::string_view text, std::size_t indexed_span) : text_(text) {
  syntax_ = detail::CheckText(text, indexed_span, detail::kCheckInPartsFrom, large_);
}

namespace detail {

errors::Status CheckText(std::string_view text, std::size_t indexed_span, std::size_t parts_from,
                         std::vector<Span>& large, bool* in_parts) {
  // At most 16 bytes of index per 256 bytes of text.
  const std::size_t max_noted = text.size() / 256 + 64;
  large.clear();
  const bool parts = text.size() >= parts_from && CheckInParts(text, indexed_span, max_noted, large);
  if (in_parts != nullptr) *in_parts = parts;
  if (!parts) {
    large.clear();
    IndexSink sink{
        {}, reinterpret_cast<const unsigned char*>(text.data()), indexed_span, max_noted, large,
        {}};
    if (auto err = Scanner<IndexSink>(text, sink).Run(true, nullptr)) {
      large.clear();
      return err;
    }
  }
  // Inner containers close before the ones around them.
  std::sort(large.begin(), large.end(), [](const Span& a, const Span& b) { return a.open < b.open; });
  return std::nullopt;
}

errors::Status ValidateValue(std::string_view text, bool whole, std::size_t* consumed) {
  NoSink sink;
  return Scanner<NoSink>(text, sink).Run(whole, consumed);
}

void WriteRaw(Writer& w, std::string_view raw) {
  const std::size_t size = w.out.size();
  const int depth = w.depth;
  LayoutSink sink{w};
  if (auto err = Scanner<LayoutSink>(raw, sink).Run(true, nullptr)) {
    w.out.resize(size);  // drop the part written before the fault
    w.depth = depth;
    w.Fail(errors::Wrap("json: invalid raw JSON value", *err));
    return;
  }
  w.depth = depth;
}

}  // namespace detail

errors::Status Validate(std::string_view text) { return detail::ValidateValue(text, true, nullptr); }

errors::Status Validate(std::string_view text, std::size_t& offset) {
  NoSink sink;
  Scanner<NoSink> scanner(text, sink);
  auto err = scanner.Run(true, nullptr);
  offset = err ? scanner.Position() : text.size();
  return err;
}

}  // namespace goutils::json
